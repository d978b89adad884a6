// The raw scanner: Go's encoding/json state machine for validation, and
// single-pass copies (compact, re-indent, member split) of validated text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/chunked_writer.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/json_detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorel::json {
namespace {

// The states of Go's scanner (scanner.go), one per step function, so that
// every error names the same character and context as Go does.
enum class St : uint8_t {
  // The Scanner starts here. The "OrEmpty" states exist because a closing bracket is allowed right
  // after the opening one but not after a comma.
  BeginValue,
  BeginValueOrEmpty,
  BeginStringOrEmpty,
  BeginString,
  // A value or an object name has just ended; the top of the Scanner's stack tells which of the
  // two it was.
  EndValue,
  EndTop,
  InString,
  InStringEsc,
  // step() moves through the four escape states by adding one to the enum value, so they must stay
  // adjacent and in this order.
  EscU,
  EscU1,
  EscU12,
  EscU123,
  Neg,
  One,
  Zero,
  Dot,
  Dot0,
  E,
  ESign,
  E0,
  T,
  Tr,
  Tru,
  F,
  Fa,
  Fal,
  Fals,
  N,
  Nu,
  Nul,
  Error,
};

// What the innermost open container is waiting for. An object switches between the first two at
// ':' and ','.
enum class Parse : uint8_t { ObjectKey, ObjectValue, ArrayValue };

// quoteChar of Go's scanner: the byte as a one-rune Go string in single
// quotes (a byte >= 0x80 is read as the rune of that value, as Go does).
std::string quoteChar(unsigned char c) {
  // Both quote characters are spelled out by hand because gofmt::quote() works with double quotes:
  // it would escape the wrong one of the two.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q;
  gofmt::appendRune(q, c);
  q = gofmt::quote(q);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A pushdown automaton fed one byte at a time: st_ is the position in the grammar and stack_ the
// open containers. Feed the bytes in order through step(), stop at the first false, call eof()
// after the last byte, and fetch the text from err() on failure.
class Scanner {
 public:
  // Feeds one byte; false once an error has been recorded.
  bool step(unsigned char c) {
    // `return true` consumes the byte, while `continue` looks at the same byte again in a new
    // state. Numbers need this because they end only at the byte after them: for "[1]" the ']'
    // passes One, Zero and EndValue before it closes the array.
    for (;;) {
      switch (st_) {
        case St::BeginValueOrEmpty:
          if (detail::isSpace(c)) return true;
          if (c == ']') return popParse();
          st_ = St::BeginValue;
          continue;
        case St::BeginValue:
          if (detail::isSpace(c)) return true;
          switch (c) {
            case '{': return push(c, Parse::ObjectKey, St::BeginStringOrEmpty);
            case '[': return push(c, Parse::ArrayValue, St::BeginValueOrEmpty);
            case '"': st_ = St::InString; return true;
            case '-': st_ = St::Neg; return true;
            case '0': st_ = St::Zero; return true;
            case 't': st_ = St::T; return true;
            case 'f': st_ = St::F; return true;
            case 'n': st_ = St::N; return true;
            default: break;
          }
          if (c >= '1' && c <= '9') {
            st_ = St::One;
            return true;
          }
          return error(c, "looking for beginning of value");
        case St::BeginStringOrEmpty:
          if (detail::isSpace(c)) return true;
          if (c == '}') {
            // An empty object is closed by the EndValue code, which accepts '}' only when the top
            // of the stack is ObjectValue. Without this switch "{}" would fail with "after object
            // key".
            stack_.back() = Parse::ObjectValue;
            st_ = St::EndValue;
            continue;
          }
          st_ = St::BeginString;
          continue;
        case St::BeginString:
          if (detail::isSpace(c)) return true;
          if (c == '"') {
            st_ = St::InString;
            return true;
          }
          return error(c, "looking for beginning of object key string");
        case St::EndValue: {
          // A scalar at the top level has ended. The current byte still has to be checked, so
          // EndTop looks at it next; in "1 x" the space passes and the 'x' is refused.
          if (stack_.empty()) {
            st_ = St::EndTop;
            endTop_ = true;
            continue;
          }
          if (detail::isSpace(c)) return true;
          switch (stack_.back()) {
            case Parse::ObjectKey:
              if (c == ':') {
                stack_.back() = Parse::ObjectValue;
                st_ = St::BeginValue;
                return true;
              }
              return error(c, "after object key");
            case Parse::ObjectValue:
              if (c == ',') {
                stack_.back() = Parse::ObjectKey;
                // Goes to BeginString and not to the "OrEmpty" state, so a trailing comma as in
                // {"a":1,} is an error.
                st_ = St::BeginString;
                return true;
              }
              if (c == '}') return popParse();
              return error(c, "after object key:value pair");
            case Parse::ArrayValue:
              if (c == ',') {
                st_ = St::BeginValue;
                return true;
              }
              if (c == ']') return popParse();
              return error(c, "after array element");
          }
          return true;
        }
        case St::EndTop:
          if (!detail::isSpace(c)) return error(c, "after top-level value");
          return true;
        case St::InString:
          if (c == '"') {
            st_ = St::EndValue;
            return true;
          }
          if (c == '\\') {
            st_ = St::InStringEsc;
            return true;
          }
          // Bytes of 0x80 and above pass without a UTF-8 check; unquote() replaces undecodable
          // ones when the string is decoded.
          if (c < 0x20) return error(c, "in string literal");
          return true;
        case St::InStringEsc:
          switch (c) {
            case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
              st_ = St::InString;
              return true;
            case 'u':
              st_ = St::EscU;
              return true;
            default:
              return error(c, "in string escape code");
          }
        case St::EscU:
        case St::EscU1:
        case St::EscU12:
        case St::EscU123:
          if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
          st_ = st_ == St::EscU123 ? St::InString : static_cast<St>(static_cast<uint8_t>(st_) + 1);
          return true;
        case St::Neg:
          if (c == '0') {
            st_ = St::Zero;
            return true;
          }
          if (c >= '1' && c <= '9') {
            st_ = St::One;
            return true;
          }
          return error(c, "in numeric literal");
        case St::One:
          if (c >= '0' && c <= '9') return true;
          // After its first digits a number goes on just like one that starts with 0. In the Zero
          // state a further digit ends the value, which is how "01" gets refused.
          st_ = St::Zero;
          continue;
        case St::Zero:
          if (c == '.') {
            st_ = St::Dot;
            return true;
          }
          if (c == 'e' || c == 'E') {
            st_ = St::E;
            return true;
          }
          st_ = St::EndValue;
          continue;
        case St::Dot:
          if (c >= '0' && c <= '9') {
            st_ = St::Dot0;
            return true;
          }
          return error(c, "after decimal point in numeric literal");
        case St::Dot0:
          if (c >= '0' && c <= '9') return true;
          if (c == 'e' || c == 'E') {
            st_ = St::E;
            return true;
          }
          st_ = St::EndValue;
          continue;
        case St::E:
          // The state is set before the test, so one optional sign is taken and at least one digit
          // must still follow.
          st_ = St::ESign;
          if (c == '+' || c == '-') return true;
          continue;
        case St::ESign:
          if (c >= '0' && c <= '9') {
            st_ = St::E0;
            return true;
          }
          return error(c, "in exponent of numeric literal");
        case St::E0:
          if (c >= '0' && c <= '9') return true;
          st_ = St::EndValue;
          continue;
        case St::T: return literal(c, 'r', St::Tr, "in literal true (expecting 'r')");
        case St::Tr: return literal(c, 'u', St::Tru, "in literal true (expecting 'u')");
        case St::Tru: return literal(c, 'e', St::EndValue, "in literal true (expecting 'e')");
        case St::F: return literal(c, 'a', St::Fa, "in literal false (expecting 'a')");
        case St::Fa: return literal(c, 'l', St::Fal, "in literal false (expecting 'l')");
        case St::Fal: return literal(c, 's', St::Fals, "in literal false (expecting 's')");
        case St::Fals: return literal(c, 'e', St::EndValue, "in literal false (expecting 'e')");
        case St::N: return literal(c, 'u', St::Nu, "in literal null (expecting 'u')");
        case St::Nu: return literal(c, 'l', St::Nul, "in literal null (expecting 'l')");
        case St::Nul: return literal(c, 'l', St::EndValue, "in literal null (expecting 'l')");
        case St::Error: return false;
      }
    }
  }

  // Like Go's scanner.eof: a trailing space ends numbers and reports
  // truncated literals, e.g. "tru" -> "invalid character ' ' in literal true".
  bool eof() {
    // The order matters: a recorded error wins over a top-level value that was already complete,
    // as in "{} x".
    if (st_ == St::Error) return false;
    if (endTop_) return true;
    step(' ');
    if (endTop_) return true;
    // The space was accepted but the value is still open, as in `{"a":1` or an unclosed string, so
    // the input simply ended too early.
    if (st_ != St::Error) {
      st_ = St::Error;
      err_ = "unexpected end of JSON input";
    }
    return false;
  }

  // Skips the body of a string in bulk: the per-byte machine is only needed
  // at quotes, escapes and control characters.
  bool inPlainString() const { return st_ == St::InString; }

  std::string& err() { return err_; }

 private:
  bool push(unsigned char c, Parse p, St next) {
    // Pushing comes before the test, so exactly kMaxDepth levels are accepted and the next bracket
    // is the one named in the error.
    stack_.push_back(p);
    if (stack_.size() <= kMaxDepth) {
      st_ = next;
      return true;
    }
    return error(c, "exceeded max depth");
  }

  bool popParse() {
    stack_.pop_back();
    st_ = St::EndValue;
    // When the outermost container closes, the value is complete at once. A top-level scalar, by
    // contrast, needs another byte or eof() to get there.
    if (stack_.empty()) {
      st_ = St::EndTop;
      endTop_ = true;
    }
    return true;
  }

  bool literal(unsigned char c, unsigned char want, St next, const char* context) {
    if (c != want) return error(c, context);
    st_ = next;
    return true;
  }

  bool error(unsigned char c, const char* context) {
    // Error is a final state: step() returns false from then on, so the first message is the one
    // that stays.
    st_ = St::Error;
    err_ = "invalid character " + quoteChar(c) + " " + context;
    return false;
  }

  St st_ = St::BeginValue;
  // Set once a complete top-level value has been seen; eof() reads it to decide between success
  // and truncation.
  bool endTop_ = false;
  std::vector<Parse> stack_;
  std::string err_;
};

// Bytes that end a run of string content: the closing quote and an escape;
// when copying with HTML escaping also < > & and the lead byte of
// U+2028/U+2029; when validating also the control characters a string may
// not hold.
enum class Stops { Plain, Html, Validate };

// Lookup tables indexed by byte value. The first three mirror the members of Stops; `delim` holds
// the bytes that end a number or a literal word.
struct StopTables {
  bool plain[256] = {};
  bool html[256] = {};
  bool validate[256] = {};
  bool delim[256] = {};
  constexpr StopTables() {
    for (bool* table : {plain, html, validate}) {
      table[static_cast<unsigned char>('"')] = table[static_cast<unsigned char>('\\')] = true;
    }
    html[static_cast<unsigned char>('<')] = html[static_cast<unsigned char>('>')] = true;
    // 0xE2 also starts many characters that need no escape, so it merely marks a place where
    // copyString() has to look at the next two bytes.
    html[static_cast<unsigned char>('&')] = html[0xE2] = true;
    for (int c = 0; c < 0x20; ++c) validate[c] = true;
    for (unsigned char c : {',', ':', '}', ']', ' ', '\t', '\n', '\r', '"', '{', '['}) delim[c] = true;
  }
  constexpr const bool* of(Stops stops) const {
    return stops == Stops::Html ? html : stops == Stops::Validate ? validate : plain;
  }
};
constexpr StopTables kStop;

constexpr char kHex[] = "0123456789abcdef";

// Index of the first byte at or after `i` that is a stop byte of `stops`,
// or n.
inline std::size_t findStop(const char* p, std::size_t i, std::size_t n, Stops stops) {
#if defined(__SSE2__)
  // These comparisons and the StopTables describe the same stop sets. A byte added to one must be
  // added to the other, or the result would depend on where in the text the byte falls.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // Whole blocks of 16 bytes only, so no load reaches past the end; the table loop below handles
  // the rest.
  while (i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
    if (stops == Stops::Html) {
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
      m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, e2)));
    } else if (stops == Stops::Validate) {
      // max(v, 0x1F) == 0x1F exactly for the bytes 0x00..0x1F (unsigned)
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    // Bit k of the mask belongs to byte k of the block, so the lowest set bit is the first stop: a
    // mask of 0b1000 means i + 3.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  const bool* table = kStop.of(stops);
  while (i < n && !table[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// Copies the string literal opening at raw[i]; returns the index after it.
template <class Out>
std::size_t copyString(Out& out, const char* p, std::size_t i, std::size_t n, bool html) {
  const Stops stops = html ? Stops::Html : Stops::Plain;
  // `start` marks the first byte not yet written and begins at the opening quote. Text is written
  // out in runs, when something has to be replaced or the string ends.
  std::size_t start = i++;
  for (;;) {
    i = findStop(p, i, n, stops);
    if (i >= n) {  // only reachable on unvalidated input
      out.append(p + start, n - start);
      return n;
    }
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      out.append(p + start, i + 1 - start);
      return i + 1;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == 0xE2) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Masking off the lowest bit matches both, and
      // the low four bits of the last byte, 8 or 9, give the final digit of the escape.
      if (i + 2 < n && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(p[i + 2]) & ~1u) == 0xA8) {
        out.append(p + start, i - start);
        out += "\\u202";
        out.push_back(kHex[p[i + 2] & 0xF]);
        i += 3;
        start = i;
      } else {
        // Another character with the same lead byte, such as U+20AC (E2 82 AC), stays part of the
        // current run.
        ++i;
      }
      continue;
    }
    out.append(p + start, i - start);
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
    start = ++i;
  }
}

template <class Out>
inline void newline(Out& out, int level) {
  // A line break and the indentation of the usual shallow levels in one copy.
  static constexpr char kLine[] = "\n                                                                ";
  // Two spaces per level; a negative level counts as zero, so the conversion to an unsigned size
  // cannot wrap.
  const std::size_t spaces = 2 * static_cast<std::size_t>(std::max(level, 0));
  // sizeof counts the terminating NUL, so the bound is the length of the newline plus its spaces.
  // Level 3 copies 1 + 6 bytes.
  if (spaces < sizeof kLine - 1) {
    out.append(kLine, spaces + 1);
    return;
  }
  out.push_back('\n');
  out.append(spaces, ' ');
}

}  // namespace

namespace detail {

std::size_t skipString(std::string_view raw, std::size_t i) {
  const char* p = raw.data();
  std::size_t n = raw.size();
  ++i;
  for (;;) {
    i = findStop(p, i, n, Stops::Plain);
    // An unterminated string gives n, and so does an escape cut off by the end of the text, where
    // `i` may have stepped past n.
    if (i >= n) return n;
    if (p[i] == '"') return i + 1;
    i += 2;
  }
}

// Counts brackets without telling '{' from '[', which is enough once validation has matched them.
// For `[1,"]"],2` from index 0 the string is skipped whole, so its bracket does not count, and the
// result is 7, just past the real end.
std::size_t skipValue(std::string_view raw, std::size_t i) {
  std::size_t n = raw.size();
  std::size_t depth = 0;
  while (i < n) {
    char c = raw[i];
    if (c == '"') {
      i = skipString(raw, i);
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      ++i;
    } else if (depth == 0) {
      // A scalar: runs until a delimiter.
      while (i < n && !kStop.delim[static_cast<unsigned char>(raw[i])]) ++i;
      return i;
    } else {
      ++i;
    }
    // Back at depth zero after a string or a closing bracket, the value is complete. Scalars
    // return earlier, at their delimiter.
    if (depth == 0) return i;
  }
  return i;
}

}  // namespace detail

namespace {

// Valid input, the usual case, is checked by a plain tokenizer that takes
// numbers, literals and string content in runs; only input it refuses goes
// through the Scanner, which alone words the error as Go does. The two
// accept the same language (the fuzz target compares them). With `top`, a
// top-level object's members are collected on the way.
class QuickCheck {
 public:
  QuickCheck(std::string_view raw, std::vector<Member>* top)
      : raw_(raw), p_(raw.data()), n_(raw.size()), top_(top) {}

  // Three labels form the loop: `value` expects a value, `name` an object name with its colon, and
  // `after` decides what may follow a finished value. Using gotos with the explicit `open` list
  // avoids recursion, so nesting does not consume the call stack.
  bool run() {
    std::vector<char> open;  // '{' or '[' per level
    std::size_t memberName = 0;
    std::size_t memberValue = 0;
  value:
    skipSpace();
    if (i_ >= n_) return false;
    // Notes where a member of the top-level object starts its value. Nested values run with a
    // longer `open` and leave the mark alone until `after` needs it.
    if (top_ != nullptr && open.size() == 1 && open.back() == '{') memberValue = i_;
    switch (p_[i_]) {
      case '{':
      case '[': {
        const char opener = p_[i_];
        // Tested before the bracket is taken, and for empty containers too, so the depth limit
        // matches the one in Scanner::push().
        if (open.size() >= kMaxDepth) return false;
        ++i_;
        skipSpace();
        // Empty containers are finished here and do not enter `open`. The check happens right
        // after the opening bracket and not after a comma, so "[1,]" goes on to number() and is
        // refused.
        if (i_ < n_ && p_[i_] == closer(opener)) {  // empty: "{}" or "[]"
          ++i_;
          goto after;
        }
        open.push_back(opener);
        if (opener == '{') goto name;
        goto value;
      }
      case '"':
        if (!string()) return false;
        goto after;
      case 't':
        if (!word("true", 4)) return false;
        goto after;
      case 'f':
        if (!word("false", 5)) return false;
        goto after;
      case 'n':
        if (!word("null", 4)) return false;
        goto after;
      default:
        if (!number()) return false;
        goto after;
    }
  name:
    skipSpace();
    if (i_ >= n_ || p_[i_] != '"') return false;
    memberName = i_;
    if (!string()) return false;
    // The member is added with its name while the value is still unknown; `after` fills in the
    // value of the last entry.
    if (top_ != nullptr && open.size() == 1 && !addMember(memberName, i_)) return false;
    skipSpace();
    if (i_ >= n_ || p_[i_] != ':') return false;
    ++i_;
    goto value;
  after:
    // Must run before the white space is skipped, so the slice ends with the value itself. For a
    // nested container this point is reached once its closing bracket has been popped, and the
    // slice covers the container whole. The view points into the input, which has to outlive the
    // members.
    if (top_ != nullptr && open.size() == 1 && open.back() == '{') {
      top_->back().value = {p_ + memberValue, i_ - memberValue};
    }
    skipSpace();
    // Outside all containers nothing but white space may follow, so the check succeeds only at the
    // end of the input.
    if (open.empty()) return i_ == n_;
    if (i_ >= n_) return false;
    if (p_[i_] == ',') {
      ++i_;
      if (open.back() == '{') goto name;
      goto value;
    }
    // Compares with the bracket that was opened, so "[1}" is refused.
    if (p_[i_] != closer(open.back())) return false;
    open.pop_back();
    ++i_;
    // The container just closed is itself a finished value of the level above.
    goto after;
  }

 private:
  static char closer(char opener) { return opener == '{' ? '}' : ']'; }

  void skipSpace() { i_ = detail::skipSpace(raw_, i_); }

  bool word(const char* text, std::size_t size) {
    // The length is compared first, so memcmp stays inside the input. What follows the word is not
    // checked here: "truex" passes and then fails at `after`.
    if (n_ - i_ < size || std::memcmp(p_ + i_, text, size) != 0) return false;
    i_ += size;
    return true;
  }

  bool digits() {  // one or more
    const std::size_t start = i_;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    if (p_[i_] == '-') ++i_;
    // A leading zero stands alone. For "012" the number ends after the 0, and the '1' is refused
    // at `after`.
    if (i_ < n_ && p_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    // Steps over the opening quote; on success i_ is just past the closing one, which run() uses
    // as the end of a member name.
    ++i_;
    for (;;) {
      i_ = findStop(p_, i_, n_, Stops::Validate);
      if (i_ >= n_) return false;
      const char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      // The increment runs only for a backslash and moves i_ to the escape letter that the switch
      // examines.
      if (c != '\\' || ++i_ >= n_) return false;  // a control character, or a cut escape
      switch (p_[i_]) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          ++i_;
          continue;
        case 'u':
          // Five bytes are needed, the 'u' and its four digits, so the loop below needs no bounds
          // check of its own.
          if (n_ - i_ < 5) return false;
          for (std::size_t k = 1; k <= 4; ++k) {
            if (!isHex(static_cast<unsigned char>(p_[i_ + k]))) return false;
          }
          i_ += 5;
          continue;
        default:
          return false;
      }
    }
  }

  bool addMember(std::size_t nameStart, std::size_t nameEnd) {
    auto name = unquote({p_ + nameStart, nameEnd - nameStart});
    if (!name) return false;
    top_->push_back(Member{std::move(*name), {}});
    return true;
  }

  std::string_view raw_;
  const char* p_;
  std::size_t n_;
  // The read position shared by all the helpers. They advance it past what they accept, and after
  // a failure it is meaningless, since run() gives up at once.
  std::size_t i_ = 0;
  std::vector<Member>* top_;
};

Status scannerVerdict(std::string_view raw) {
  Scanner scan;
  const char* p = raw.data();
  std::size_t n = raw.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (scan.inPlainString()) {
      // Ordinary string bytes never change the state: skip them in bulk.
      i = findStop(p, i, n, Stops::Validate);
      // The string runs to the end of the input without a closing quote; eof() then reports the
      // unexpected end.
      if (i == n) break;
    }
    if (!scan.step(static_cast<unsigned char>(p[i]))) return fail(std::move(scan.err()));
  }
  if (!scan.eof()) return fail(std::move(scan.err()));
  return {};
}

}  // namespace

Status validate(std::string_view raw) {
  // A refusal from the quick check is not the final word. It carries no message, so the Scanner
  // reads the input again from the start and words the error.
  if (QuickCheck(raw, nullptr).run()) return {};
  return scannerVerdict(raw);
}

Status validate(std::string_view raw, std::vector<Member>& topMembers) {
  topMembers.clear();
  if (QuickCheck(raw, &topMembers).run()) return {};
  // The quick check may have collected members before it refused the input, so they are dropped; a
  // failed call leaves the list empty.
  topMembers.clear();
  if (auto verdict = scannerVerdict(raw); !verdict) return verdict;
  // Only reached should the two checks ever disagree: the Scanner is the
  // reference, and the members come from the slower split.
  if (const std::size_t start = detail::skipSpace(raw, 0); raw[start] == '{') {
    auto members = objectMembers(raw);
    if (!members) return std::unexpected(members.error());
    topMembers = std::move(*members);
  }
  return {};
}

namespace detail {

bool quickCheckAgrees(std::string_view raw) {
  std::vector<Member> members;
  const bool valid = QuickCheck(raw, &members).run();
  if (valid != scannerVerdict(raw).has_value()) return false;
  // Both refused the input, which counts as agreement; there are no members to compare.
  if (!valid) return true;
  // Any value but an object leaves no members; an object splits alike.
  auto split = objectMembers(raw);
  // On valid text the split fails only when the value is not an object, and then the quick check
  // must not have collected anything.
  if (!split) return members.empty();
  if (split->size() != members.size()) return false;
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (members[k].name != (*split)[k].name || members[k].value != (*split)[k].value) return false;
  }
  return true;
}

}  // namespace detail

void appendCompact(std::string& out, std::string_view raw, bool escapeHTML) {
  const char* p = raw.data();
  std::size_t n = raw.size();
  // Dropping white space shrinks the text, but an escape grows it: '<' goes from one byte to six.
  // The reservation is therefore an estimate and not a limit.
  out.reserve(out.size() + n);
  std::size_t i = 0;
  while (i < n) {
    // Copy everything up to the next string or white space in one go.
    std::size_t j = i;
    while (j < n) {
      auto c = static_cast<unsigned char>(p[j]);
      if (c == '"' || detail::isSpace(c)) break;
      ++j;
    }
    out.append(p + i, j - i);
    if (j == n) break;
    if (p[j] == '"') {
      // Strings go through copyString() because white space inside them is content and has to
      // stay.
      i = copyString(out, p, j, n, escapeHTML);
    } else {
      // Drops one white space byte. For `{ "a": 1 }` the runs "{", `"a"`, ":", "1" and "}" are
      // joined to `{"a":1}`.
      i = j + 1;
    }
  }
}

namespace {

// One body serves both std::string and ChunkedWriter, so it and its helpers may use only the
// append forms, push_back and += that both types offer.
template <class Out>
void indentInto(Out& out, std::string_view raw, int depth) {
  const char* p = raw.data();
  std::size_t n = raw.size();
  // `level` is raised when the first content of a container appears, not at its opening bracket.
  // An empty container therefore leaves it unchanged, and the closing branch must not lower it in
  // that case.
  int level = depth;
  bool needIndent = false;  // '{' or '[' written; newline waits for content
  std::size_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(p[i]);
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        ++i;
        continue;
      case '}': case ']':
        if (needIndent) {
          needIndent = false;  // empty container stays on one line
        } else {
          --level;
          newline(out, level);
        }
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      default:
        break;
    }
    // Runs before the byte itself is written. For "[[1]]" the second '[' first gets the line break
    // owed by the outer one and then sets needIndent again for its own content.
    if (needIndent) {
      needIndent = false;
      ++level;
      newline(out, level);
    }
    switch (c) {
      case '{': case '[':
        needIndent = true;
        out.push_back(static_cast<char>(c));
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline(out, level);
        ++i;
        break;
      case ':':
        out.append(": ", 2);
        ++i;
        break;
      case '"':
        i = copyString(out, p, i, n, true);
        break;
      default: {
        // Copies a number or word unchanged up to the next delimiter, so 1.50 keeps its trailing
        // zero.
        std::size_t j = i + 1;
        while (j < n && !kStop.delim[static_cast<unsigned char>(p[j])]) ++j;
        out.append(p + i, j - i);
        i = j;
      }
    }
  }
}

}  // namespace

void appendIndented(std::string& out, std::string_view raw, int depth) {
  // Re-indenting usually grows compact input; one generous reservation
  // avoids repeated reallocation of a large answer (untouched pages are free).
  out.reserve(out.size() + raw.size() + raw.size() / 2 + 64);
  indentInto(out, raw, depth);
}

// Shares indentInto() with appendIndented(), so the two texts cannot drift apart.
void writeIndented(ChunkedWriter& out, std::string_view raw, int depth) { indentInto(out, raw, depth); }

Result<std::vector<Member>> objectMembers(std::string_view raw) {
  std::size_t i = detail::skipSpace(raw, 0);
  if (i >= raw.size() || raw[i] != '{') {
    if (i >= raw.size()) return fail("unexpected end of JSON input");
    // The first byte is enough to name the kind in valid JSON; what matches no case is a digit or
    // a minus sign.
    const char* kind = "number";
    switch (raw[i]) {
      case '[': kind = "array"; break;
      case '"': kind = "string"; break;
      case 't': case 'f': kind = "bool"; break;
      case 'n': kind = "null"; break;
      default: break;
    }
    return fail(std::string("json: cannot unmarshal ") + kind +
                " into Go value of type map[string]json.RawMessage");
  }
  std::vector<Member> members;
  i = detail::skipSpace(raw, i + 1);
  // The skips assume valid input; should a caller pass something else, a
  // position past the end is an error rather than an out-of-range slice.
  const auto truncated = [] { return fail("unexpected end of JSON input"); };
  // Each round handles one name, its colon and its value, plus a comma if there is one, and leaves
  // `i` at the next name or the closing brace. An empty object skips the loop and gives an empty
  // list.
  while (i < raw.size() && raw[i] != '}') {
    std::size_t keyEnd = detail::skipString(raw, i);
    if (keyEnd > raw.size()) return truncated();
    auto name = unquote(raw.substr(i, keyEnd - i));
    if (!name) return std::unexpected(name.error());
    i = detail::skipSpace(raw, keyEnd);
    // Steps over the colon without checking it. On cut input this can land one past the end, which
    // the next test catches before substr() would throw.
    i = detail::skipSpace(raw, i + 1);  // past ':'
    if (i > raw.size()) return truncated();
    std::size_t valueEnd = detail::skipValue(raw, i);
    if (valueEnd > raw.size() || valueEnd < i) return truncated();
    // The name is a decoded copy, but the value is a view into `raw`, so the caller must keep that
    // text alive as long as the members are used.
    members.push_back(Member{std::move(*name), raw.substr(i, valueEnd - i)});
    i = detail::skipSpace(raw, valueEnd);
    if (i < raw.size() && raw[i] == ',') i = detail::skipSpace(raw, i + 1);
  }
  return members;
}

}  // namespace vantorel::json
