#include "output/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/chunked_writer.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/oserror.hpp"

namespace vantorel::output {
namespace {

Status writeAll(int fd, std::string_view bytes, const char* name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osErrorText("write", name, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status writeStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes, "/dev/stdout"); }

Writer& outWriter() {
  static Writer writer = [](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes, "/dev/stdout"); };
  return writer;
}

std::function<void(int)>& exitFunc() {
  static std::function<void(int)> func = [](int status) { exitProcess(status); };
  return func;
}

void OK(std::string_view raw) {
  // Written in bounded pieces as it is produced: a large answer never
  // exists twice in memory. `raw` was checked before, so nothing below can
  // refuse it once the first piece is out; only the write itself can fail.
  ChunkedWriter out(outWriter());
  out.append("{\n  \"data\": ");
  if (raw.empty()) {
    out.append("null");
  } else {
    json::writeIndented(out, raw, 1);
  }
  out.append(",\n  \"success\": true\n}\n");
  if (auto written = out.finish(); !written) FailErr(written.error());
}

void OK(const nlohmann::ordered_json& value) { OK(json::marshal(value)); }

std::string errorLine(std::string_view message) {
  std::string line = "level=error";
  if (!message.empty()) {
    line += " msg=";
    line += message;
  }
  line += '\n';
  return line;
}

void Fail(std::string_view message) {
  std::fflush(stdout);
  log::stderrWriter()(errorLine(message));
  exitFunc()(1);
  // The exit function may be replaced by one that returns; an error path
  // must still never fall through into the caller.
  std::abort();
}

void FailErr(const Error& error) { Fail(error.text); }

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vantorel::output
