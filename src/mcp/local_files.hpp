#pragma once
// Which local files a tool call may name. Arguments come from a model that
// may have read hostile text, so every path the command would read must lie
// below a directory the user allowed (--allow-dir) or the client offered
// (its roots), after symbolic links and ".." are resolved; the credentials
// directory never qualifies.
#include <string>
#include <vector>

#include "support/error.hpp"

namespace vantorel::mcp {

class LocalFiles {
 public:
  /// `allowed`: canonical directories; `credentialsDir`: canonical (or the
  /// plain path when it does not exist yet).
  LocalFiles(std::vector<std::string> allowed, std::string credentialsDir);

  /// The path to hand to the command (absolute, links resolved) for a
  /// `path` given in `property`, or the error that names the property and
  /// the allowed directories.
  Result<std::string> admit(const std::string& property, const std::string& path) const;

  const std::vector<std::string>& allowed() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;
  std::string credentialsDir_;
};

/// `dir` made absolute with links resolved; an error when it is not an
/// existing directory.
Result<std::string> canonicalDirectory(const std::string& dir);

/// The directory of a "file://" URI (percent-decoded), canonical; an error
/// for other schemes or a missing directory.
Result<std::string> directoryOfFileUri(const std::string& uri);

/// The credentials directory the commands use, canonical when it exists.
std::string credentialsDirectory();

}  // namespace vantorel::mcp
