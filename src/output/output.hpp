#pragma once
// The two output streams' contract: stdout carries exactly one result
// envelope per successful run; stderr ends every failed run with exactly
// one error line ("level=error msg=...").
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel::output {

/// Where OK writes; replaceable so tests can capture the envelope.
using Writer = std::function<Status(std::string_view)>;
Writer& outWriter();
/// Writes `bytes` straight to the process's standard output (not through
/// outWriter); a failure reads like every other write failure.
Status writeStdout(std::string_view bytes);
/// Ends the process with a status; replaceable so tests can stop the exit.
std::function<void(int)>& exitFunc();

/// Prints {"data": <raw>, "success": true}, indented, HTML-escaped, with one
/// trailing newline, in writes of at most 64 KiB (one write for a document
/// up to that size). `raw` must be valid JSON (every producer validates or
/// generates it) or empty, which prints null.
void OK(std::string_view raw);
inline void OK(const std::string& raw) { OK(std::string_view(raw)); }
/// The same for a value the command built itself.
void OK(const nlohmann::ordered_json& value);

/// Writes the error line for `message` and exits with status 1.
[[noreturn]] void Fail(std::string_view message);
[[noreturn]] void FailErr(const Error& error);

/// The error line exactly as the output logger writes it (with newline).
std::string errorLine(std::string_view message);

/// Flushes stdout and stderr, then ends the process without running static
/// destructors, which could race with background threads still alive.
[[noreturn]] void exitProcess(int status);

}  // namespace vantorel::output
