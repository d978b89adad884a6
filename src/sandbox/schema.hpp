#pragma once
// The database schema as an ordered list of migrations; PRAGMA user_version
// counts how many a database has applied. Append new steps at the end and
// never edit a step that has shipped: a --data directory written by an
// older build is brought up to date on open.
#include <span>
#include <string_view>

namespace vantorel::sandbox {

std::span<const std::string_view> migrations();

}  // namespace vantorel::sandbox
