#pragma once
// "export", "plan" and "apply": a course as a file. They live beside the
// command tree, like "help", so the tree and its help stay the product's.
#include <string>
#include <vector>

#include "command/builtin.hpp"
#include "command/tree.hpp"
#include "coursefile/document.hpp"
#include "support/error.hpp"

namespace vantorel::coursefile {

/// The three commands, as entries of the built-in table (listed, helped,
/// completed and put in the manual page as the others are).
std::vector<command::BuiltinCommand> commands();

/// Reads, validates and loads a document: YAML or JSON text from `path`,
/// or from standard input when `path` is "-". Media paths are relative to
/// the document's folder (the working directory for standard input).
struct LoadedDocument {
  Course course;
  std::string baseDir;
};
Result<LoadedDocument> loadDocument(const std::string& path);

/// The same from text already read.
Result<Course> parseDocument(std::string_view text, std::string_view origin);

}  // namespace vantorel::coursefile
