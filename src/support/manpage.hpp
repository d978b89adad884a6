#pragma once
// Manual pages in roff (man macros), for programs that describe their
// command line as data: the text escaping, the page's date, and a page of
// options with sections written by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::manpage {

/// Text for a roff text line: backslashes and hyphens escaped, line breaks
/// turned into spaces and a leading control character neutralised. troff
/// breaks lines only at spaces, so with `breakable` a zero-width break
/// point follows every wide (non-ASCII) character, comma and bar: Chinese
/// texts, JSON values and value lists have no spaces.
std::string escape(std::string_view text, bool breakable = true);

std::string bold(std::string_view text);
std::string italic(std::string_view text);

/// "YYYY-MM-DD" (UTC) of a time in seconds since the epoch.
std::string isoDate(int64_t secondsSinceEpoch);

/// The date a page carries: SOURCE_DATE_EPOCH (as `lookup` finds it) when
/// it is a valid count of seconds, so that a build from the same sources
/// writes the same bytes; nullopt when it is unset or invalid.
std::optional<std::string> sourceDate(const char* (*lookup)(const char*));

struct Option {
  std::vector<std::string> names;  ///< "--listen", then aliases ("-h")
  std::string value;               ///< placeholder: "HOST:PORT"; empty for a switch
  std::string usage;
  std::string defaultValue;        ///< shown when not empty
  bool required = false;
};

struct Page {
  std::string name;     ///< "vantorel-sandbox"
  std::string summary;  ///< the NAME line's text after the dash
  std::string version;
  std::string date;     ///< "YYYY-MM-DD"
  std::string synopsis;  ///< roff, after the program's name
  std::vector<std::string> description;  ///< paragraphs of plain text
  std::vector<Option> options;
  std::string sections;  ///< further sections, roff as written
};

/// The ".TH" line shared by every page of the project.
std::string titleLine(std::string_view name, std::string_view version, std::string_view date);

/// One ".TP" item for an option.
std::string optionItem(const Option& option);

/// The whole page of section 1.
std::string render(const Page& page);

}  // namespace vantorel::manpage
