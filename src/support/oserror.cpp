/*
 * Builds error messages from an errno value; osErrorText puts the operation and path in front of
 * what errnoText returns.
 */
#include "support/oserror.hpp"

#include <cctype>
#include <cstring>

namespace vantorel {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // glibc capitalises its messages; Go's table is lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // Only a capital followed by a non-capital is lowered: "Permission denied" loses its capital,
    // a message starting with two capitals keeps it.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string osErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return text;
}

}  // namespace vantorel
