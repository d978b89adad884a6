// Go-compatible JSON writing of strings and of nlohmann values.
#include <cmath>
#include <string>
#include <vector>

#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes Go's encoder writes as they are with HTML escaping on.
struct SafeTable {
  bool safe[128] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) safe[c] = false;
  }
};
constexpr SafeTable kSafe;

template <class J>
void appendScalar(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      appendQuoted(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    // Signed and unsigned integers print from their own 64-bit types. Going through double would
    // round values beyond 2^53.
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // Go refuses to encode NaN/Inf; null keeps the output valid JSON for
      // a value no parser of ours produces.
      if (std::isfinite(d)) {
        out += gofmt::formatJSONFloat(d);
      } else {
        out += "null";
      }
      break;
    }
    default:  // null; binary and discarded values have no JSON form
      out += "null";
      break;
  }
}

// Each turn of the loop writes the pending value, if there is one, then moves the innermost open
// container on by one element or closes it. For `{"a":[1]}` the turns write `{"a":`, then `[`,
// then `1`, then `]`, then `}`.
template <class J>
std::string marshalImpl(const J& root) {
  // An explicit stack keeps deep values (up to kMaxDepth) off the call stack.
  struct Frame {
    const J* container;
    typename J::const_iterator it;
    bool first;
  };
  std::string out;
  std::vector<Frame> stack;
  const J* next = &root;
  for (;;) {
    if (next != nullptr) {
      const J& v = *next;
      next = nullptr;
      if (v.is_object() || v.is_array()) {
        // Empty containers are written whole and get no frame.
        if (v.empty()) {
          out += v.is_object() ? "{}" : "[]";
        } else {
          out.push_back(v.is_object() ? '{' : '[');
          stack.push_back(Frame{&v, v.cbegin(), true});
        }
      } else {
        appendScalar(out, v);
      }
    }
    // A scalar or empty root ends here on the first turn; otherwise the loop ends once the
    // outermost container has been closed.
    if (stack.empty()) break;
    Frame& top = stack.back();
    if (top.it == top.container->cend()) {
      out.push_back(top.container->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    if (top.container->is_object()) {
      appendQuoted(out, top.it.key());
      out.push_back(':');
    }
    // The iterator moves on now, while `top` is still valid: the next turn may push a frame and
    // reallocate the stack. `next` points into the caller's tree, not into the stack, so it
    // survives that.
    next = &*top.it;
    ++top.it;
  }
  return out;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe.safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\': case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto [r, width] = gofmt::decodeRune(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8 and is
    // copied unchanged. Only one byte is skipped, so decoding resumes at the very next one.
    if (r == gofmt::kRuneError && width == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // JSONP: U+2028 and U+2029 end lines in JavaScript.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

std::string marshal(const nlohmann::json& v) { return marshalImpl(v); }
std::string marshal(const nlohmann::ordered_json& v) { return marshalImpl(v); }

}  // namespace vantorel::json
