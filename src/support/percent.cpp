/*
 * Turns percent-escaped text back into raw bytes. Both public decoders run the same loop and
 * differ only in the callback that decides, at a malformed escape, whether to give up or go on.
 */
#include "support/percent.hpp"

namespace vantorel::percent {
namespace {

// The byte of the escape at text[at] ('%'), or -1 when it is malformed.
int escapedByte(std::string_view text, std::size_t at) {
  // Both digits must lie inside the text: for "%4", 0 + 2 reaches the size 2, so it is malformed.
  if (at + 2 >= text.size()) return -1;
  const int hi = hexDigit(text[at + 1]);
  const int lo = hexDigit(text[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

template <class OnMalformed>
bool decodeInto(std::string& out, std::string_view text, bool plusIsSpace, OnMalformed onMalformed) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      const int byte = escapedByte(text, i);
      if (byte >= 0) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
      if (!onMalformed()) return false;
    }
    // A '%' gets here only when its escape is malformed and tolerated; it is copied alone, and the
    // next characters are read as ordinary input.
    out.push_back(c == '+' && plusIsSpace ? ' ' : c);
  }
  return true;
}

}  // namespace

std::optional<std::string> decode(std::string_view text, bool plusIsSpace) {
  std::string out;
  if (!decodeInto(out, text, plusIsSpace, [] { return false; })) return std::nullopt;
  return out;
}

std::string decodeLenient(std::string_view text, bool plusIsSpace) {
  std::string out;
  decodeInto(out, text, plusIsSpace, [] { return true; });
  return out;
}

}  // namespace vantorel::percent
