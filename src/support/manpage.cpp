/*
 * Builds a manual page as roff source, from the title line through name, synopsis, description and
 * options to any extra sections. Plain text goes through `escape`, which also keeps it on one
 * line, whereas the page's synopsis and extra sections are inserted as they are and must already
 * be valid roff. The date helpers turn epoch seconds into the text form a title line can carry.
 * Nothing here keeps state between calls.
 */
#include "support/manpage.hpp"

#include <cctype>
#include <charconv>
#include <ctime>

namespace vantorel::manpage {

// With `breakable`, a `\:` after each comma, bar or non-ASCII character lets the line break there
// without a hyphen. So `-a,b` becomes `\-a,\:b`.
std::string escape(std::string_view text, bool breakable) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx. If the next byte is one, the character is
    // still open, and a break put here would cut it in two.
    const bool endsCharacter = i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80;
    const bool wide = (static_cast<unsigned char>(c) & 0x80) != 0;
    if (breakable && endsCharacter && (wide || c == ',' || c == '|') && i + 1 < text.size()) out += "\\:";
  }
  // A leading dot or apostrophe would make roff read the line as a request; the zero-width `\&`
  // prevents that. Checking the front is enough because newlines have become spaces.
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// The closing `\fR` selects roman, not the previous font, so these two do not nest.
std::string bold(std::string_view text) { return "\\fB" + escape(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + escape(text) + "\\fR"; }

std::string isoDate(int64_t secondsSinceEpoch) {
  const std::time_t when = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  // UTC makes the result independent of the machine's time zone: 86400 gives 1970-01-02. A time
  // whose year does not fit falls back to the epoch date.
  if (::gmtime_r(&when, &parts) == nullptr) return "1970-01-01";
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return std::string(text, n);
}

std::optional<std::string> sourceDate(const char* (*lookup)(const char*)) {
  const char* value = lookup("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view digits(value);
  // Decimal digits only (no sign, no space), as the convention asks.
  for (char c : digits) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // Digits alone can still exceed int64_t, as 9223372036854775808 does; that counts as no date.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return isoDate(seconds);
}

std::string titleLine(std::string_view name, std::string_view version, std::string_view date) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The date as written: "\-" would print minus signs in it.
  std::string shownDate(date);
  // The date goes unescaped between double quotes, where either character would upset the
  // argument.
  std::erase_if(shownDate, [](char c) { return c == '"' || c == '\\'; });
  return ".TH " + escape(upper, false) + " 1 \"" + shownDate + "\" \"" + escape(name, false) + " " +
         escape(version, false) + "\" \"User Commands\"\n";
}

// `.TP` takes the next line as the tag and what follows as the indented text, so the head must
// stay on one line. Names `-o` and `--out` with value `FILE` give `\fB\-o\fR, \fB\-\-out\fR
// \fIFILE\fR`.
std::string optionItem(const Option& option) {
  std::string head;
  for (const auto& name : option.names) head += (head.empty() ? "" : ", ") + bold(name);
  if (!option.value.empty()) head += " " + italic(option.value);
  std::string body = escape(option.usage);
  // A required option never shows its default, even if one is set.
  if (option.required) {
    body += " [required]";
  } else if (!option.defaultValue.empty()) {
    body += " [default: " + escape(option.defaultValue) + "]";
  }
  return ".TP\n" + head + "\n" + body + "\n";
}

std::string render(const Page& page) {
  std::string out = titleLine(page.name, page.version, page.date);
  // Ragged right and no hyphenation, as the CLI's page: Chinese texts leave
  // troff no space to stretch, and option names stay whole.
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + escape(page.name, false) + " \\- " + escape(page.summary, false) + "\n";
  out += ".SH SYNOPSIS\n" + bold(page.name) + " " + page.synopsis + "\n";
  out += ".SH DESCRIPTION\n";
  for (std::size_t i = 0; i < page.description.size(); ++i) {
    // `.PP` only separates paragraphs; the section heading already starts the first.
    if (i > 0) out += ".PP\n";
    out += escape(page.description[i]) + "\n";
  }
  if (!page.options.empty()) {
    out += ".SH OPTIONS\n";
    for (const auto& option : page.options) out += optionItem(option);
  }
  out += page.sections;
  return out;
}

}  // namespace vantorel::manpage
