/*
 * Compares resolved paths as text: admit() resolves the path it is given, turns it down below the
 * credentials directory, then looks for an allowed directory above it. That comparison works only
 * when both sides are canonical, so canonicalDirectory() prepares directories from the command
 * line and directoryOfFileUri() sends client roots through it. Failures come back as error results
 * with text for the caller.
 */
#include "mcp/local_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/config.hpp"
#include "support/percent.hpp"

namespace vantorel::mcp {
namespace {

// The '/' after the prefix keeps siblings apart: with dir "/srv/a", "/srv/a/x" is below it and
// "/srv/ab" is not. The root is its own case because it already ends in that slash.
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

// Leaves errno from realpath() for callers, which put it in their error text.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string listed(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ", ") + d;
  return out;
}

}  // namespace

LocalFiles::LocalFiles(std::vector<std::string> allowed, std::string credentialsDir)
    : allowed_(std::move(allowed)), credentialsDir_(std::move(credentialsDir)) {}

Result<std::string> LocalFiles::admit(const std::string& property, const std::string& path) const {
  if (allowed_.empty()) {
    return fail(fmt::format(
        "argument \"{}\": no local file may be read: the server was started without --allow-dir and the client "
        "offers no roots; pass the content itself or a URL instead",
        property));
  }
  if (path.empty()) return fail(fmt::format("argument \"{}\": the file path is empty", property));
  auto real = realPath(path);
  if (!real) {
    return fail(fmt::format("argument \"{}\": cannot read {}: {} (allowed directories: {})", property, path,
                            std::strerror(errno), listed(allowed_)));
  }
  // Comes before the allowed directories, so allowing a parent such as the home directory does not
  // open this one.
  if (!credentialsDir_.empty() && below(*real, credentialsDir_)) {
    return fail(fmt::format("argument \"{}\": {} is in the credentials directory, which is never readable", property,
                            path));
  }
  for (const auto& dir : allowed_) {
    if (below(*real, dir)) return *real;
  }
  return fail(fmt::format("argument \"{}\": {} is outside the allowed directories ({})", property, path,
                          listed(allowed_)));
}

Result<std::string> canonicalDirectory(const std::string& dir) {
  auto real = realPath(dir);
  if (!real) return fail(fmt::format("{}: {}", dir, std::strerror(errno)));
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(fmt::format("{}: not a directory", dir));
  return *real;
}

Result<std::string> directoryOfFileUri(const std::string& uri) {
  constexpr std::string_view scheme = "file://";
  if (!uri.starts_with(scheme)) return fail(fmt::format("{}: not a file URI", uri));
  std::string rest = uri.substr(scheme.size());
  // file://localhost/path and file:///path; no other host is local.
  if (rest.starts_with("localhost/")) rest.erase(0, 9);
  if (!rest.starts_with("/")) return fail(fmt::format("{}: not a local file URI", uri));
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
  // path.
  const std::string path = percent::decodeLenient(std::string_view(rest).substr(0, rest.find_first_of("?#")));
  // A decoded "%00" would end the C string early, and another path than the one named would be
  // resolved.
  if (path.find('\0') != std::string::npos) return fail(fmt::format("{}: not a usable path", uri));
  return canonicalDirectory(path);
}

std::string credentialsDirectory() {
  auto file = config::FilePath();
  if (!file) return {};
  const std::string dir = file->substr(0, file->rfind('/'));
  // A directory that does not exist yet has no canonical form, so its plain path is used.
  auto real = realPath(dir);
  return real ? *real : dir;
}

}  // namespace vantorel::mcp
