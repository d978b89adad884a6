// Decoding: string literals, generic trees, and typed member reads with the
// strictness of Go's decoder.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/json_detail.hpp"
#include "support/percent.hpp"

namespace vantorel::json {
namespace {

// Go's getu4: the code unit of a "\uXXXX" at the start of `s`, or -1.
int32_t getu4(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int32_t r = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = percent::hexDigit(s[k]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

// Go's number literal check for integer kinds: ParseInt accepts no fraction
// or exponent, so "1.0" and "1e2" are not integers.
bool isIntegerLiteral(std::string_view lit) { return lit.find_first_of(".eE") == std::string_view::npos; }

// Rough decimal magnitude of a literal that from_chars found out of range:
// positive means overflow, otherwise the value underflows to zero.
bool overflows(std::string_view lit) {
  // The result is meaningful only for a literal already known to be out of range. The comparison
  // with zero merely separates huge from tiny and is not the float64 limit itself.
  auto ePos = lit.find_first_of("eE");
  std::string_view mant = lit.substr(0, ePos);
  long exp = 0;
  if (ePos != std::string_view::npos) {
    std::string_view e = lit.substr(ePos + 1);
    // from_chars accepts a minus sign but no plus, so the plus of "1e+400" has to go first.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    // Saturate: any exponent this long settles the question by its sign.
    if (std::from_chars(e.data(), e.data() + e.size(), exp).ec != std::errc()) exp = e[0] == '-' ? -100000 : 100000;
    exp = std::clamp(exp, -100000L, 100000L);  // keeps the sums below from overflowing
  }
  if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
  auto dot = mant.find('.');
  std::string_view intPart = mant.substr(0, dot);
  auto nz = intPart.find_first_not_of('0');
  // Counts integer digits from the first nonzero one and adds the exponent: "1e400" gives 1 + 400
  // > 0, an overflow, while "1e-400" gives 1 - 400 < 0, an underflow.
  if (nz != std::string_view::npos) return static_cast<long>(intPart.size() - nz) + exp > 0;
  if (dot == std::string_view::npos) return false;
  std::string_view frac = mant.substr(dot + 1);
  auto fnz = frac.find_first_not_of('0');
  if (fnz == std::string_view::npos) return false;
  // With a zero integer part, the zeros that lead the fraction lower the magnitude: "0.001e400"
  // gives 400 - 2 > 0, an overflow.
  return exp - static_cast<long>(fnz) > 0;
}

// Tries int64, then uint64, then double, so an integer keeps its exact value as long as one of the
// integer types holds it. 9223372036854775808 lands in the uint64 branch; -9223372036854775809
// fits neither, since from_chars reads no minus sign for an unsigned type, and becomes a double.
template <class J>
Status setNumber(J& slot, std::string_view lit) {
  if (isIntegerLiteral(lit)) {
    int64_t i = 0;
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
    if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
      slot = i;
      return {};
    }
    uint64_t u = 0;
    r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
    if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) {
      slot = u;
      return {};
    }
  }
  double d = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  // from_chars reports overflow and underflow with the same code, so overflows() has to tell them
  // apart. Overflow is an error, while underflow becomes a zero that keeps its sign: "-1e-400" is
  // stored as -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(lit)) return fail(fmt::format("json: cannot unmarshal number {} into Go value of type float64", lit));
    d = lit[0] == '-' ? -0.0 : 0.0;
  }
  slot = d;
  return {};
}

// Builds a tree from text validate() accepted, iteratively.
template <class J>
Result<J> build(std::string_view raw) {
  J root;
  // Holds the open containers, outermost first. The pointers stay valid because new elements go
  // only into the innermost container; an ancestor's storage cannot move while a descendant is
  // still open.
  std::vector<J*> stack;
  std::string key;
  bool haveKey = false;
  // Returns the place for the next value: the root, a new array element, or the member named by
  // `key`. It also uses up the pending name, so call it exactly once per value.
  auto slot = [&]() -> J* {
    if (stack.empty()) return &root;
    J& top = *stack.back();
    haveKey = false;
    if (top.is_array()) {
      auto& arr = top.template get_ref<typename J::array_t&>();
      arr.emplace_back();
      return &arr.back();
    }
    // A repeated name keeps the last value, as Go's map decoding does.
    J& member = top[key];
    // Drops whatever an earlier member of the same name had stored, so {"a":[1],"a":2} ends with 2
    // alone.
    member = J();
    return &member;
  };
  std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    char c = raw[i];
    switch (c) {
      // Commas and colons carry no information here, because validate() has already checked the
      // structure. The container on top of the stack and haveKey are enough to place what follows.
      case ' ': case '\t': case '\n': case '\r': case ',': case ':':
        ++i;
        break;
      case '{': case '[': {
        // The slot must be taken before the push, while the parent is still on top of the stack.
        // This also clears haveKey, so the first string inside a new object is read as a name.
        J* s = slot();
        *s = c == '{' ? J::object() : J::array();
        stack.push_back(s);
        ++i;
        break;
      }
      case '}': case ']':
        stack.pop_back();
        ++i;
        break;
      case '"': {
        std::size_t end = detail::skipString(raw, i);
        auto text = unquote(raw.substr(i, end - i));
        if (!text) return std::unexpected(text.error());
        // In an object a string is a name unless a name is already waiting for its value. In
        // {"a":"b"} the "a" sets haveKey, and "b" then goes through slot(), which clears it again.
        if (!stack.empty() && stack.back()->is_object() && !haveKey) {
          key = std::move(*text);
          haveKey = true;
        } else {
          *slot() = std::move(*text);
        }
        i = end;
        break;
      }
      // The fixed advances of 4 and 5 bytes rely on validation having matched the whole word, not
      // just its first letter.
      case 't': *slot() = true; i += 4; break;
      case 'f': *slot() = false; i += 5; break;
      case 'n': *slot() = nullptr; i += 4; break;
      default: {
        // Only numbers are left at this point. setNumber() can still fail on valid JSON, for
        // example 1e999, so parsing may report an error after validate() has succeeded.
        std::size_t end = detail::skipValue(raw, i);
        if (auto st = setNumber(*slot(), raw.substr(i, end - i)); !st) return std::unexpected(st.error());
        i = end;
      }
    }
  }
  return root;
}

// Validation has to come first: build() pops its stack and skips literals without checking, so
// malformed text must not reach it.
template <class J>
Result<J> parseImpl(std::string_view raw) {
  if (auto st = validate(raw); !st) return std::unexpected(st.error());
  return build<J>(raw);
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds A to Z only; bytes of 0x80 and above have to match exactly. That also makes the length
// test correct, since folding does not change the length.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The JSON kind in the words Go's UnmarshalTypeError uses, with the value of
// an integer that does not fit.
std::string kindOf(const nlohmann::json& v) {
  // Integers carry their value so that a range error shows the number that did not fit, e.g.
  // "number 3000000000".
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer: return "number " + std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return "number " + std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return "number";
    default: return "null";
  }
}

std::unexpected<Error> typeError(const nlohmann::json& v, std::string_view key, std::string_view goType) {
  return fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", kindOf(v), key, goType));
}

// Shared prologue of the readers: the member, nullptr when absent or null,
// or the error for an `obj` that is not an object.
Result<const nlohmann::json*> member(const nlohmann::json& obj, std::string_view key) {
  // A null `obj` counts as an object without members, so the readers succeed and leave `out`
  // alone.
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", kindOf(obj)));
  const nlohmann::json* v = find(obj, key);
  // Folds a null member into the absent case, so the readers have a single "leave unchanged" test.
  // The generic read() cannot use this helper because it has to see the null.
  if (v != nullptr && v->is_null()) return nullptr;
  return v;
}

// Writes `out` only after the range check has passed, so a failed read leaves the caller's value
// intact. With a 32-bit int, 3000000000 is refused with a type error instead of being cut off.
template <class Int>
Status readInteger(const nlohmann::json& obj, std::string_view key, Int& out, std::string_view goType) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  const nlohmann::json* v = *m;
  if (v == nullptr) return {};
  // is_number_integer() is also true for unsigned values in nlohmann::json, so they are excluded
  // here. Read as int64, a value above its maximum would wrap to a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    auto i = v->get<int64_t>();
    if (i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max()) {
      out = static_cast<Int>(i);
      return {};
    }
  } else if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(u);
      return {};
    }
  }
  // Reached by integers out of range and by everything that is no integer, floats included, so 1.0
  // is refused as well.
  return typeError(*v, key, goType);
}

}  // namespace

Result<std::string> unquote(std::string_view s) {
  // The size test protects front() and back() on an empty view and refuses a lone quote, which
  // would otherwise pass as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return fail("json: invalid string literal");
  s = s.substr(1, s.size() - 2);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return fail("json: invalid string literal");
      char e = s[i + 1];
      switch (e) {
        // validate() refuses an escaped single quote, so that case can only come from a caller
        // that passes an unvalidated literal.
        case '"': case '\\': case '/': case '\'':
          out.push_back(e);
          i += 2;
          continue;
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': {
          int32_t r = getu4(s.substr(i));
          if (r < 0) return fail("json: invalid string literal");
          i += 6;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate directly followed by a low one pairs up;
            // anything else is one U+FFFD and the next escape stands alone.
            int32_t r2 = getu4(s.substr(i));
            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
              gofmt::appendRune(out, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00)));
              i += 6;
              continue;
            }
            r = static_cast<int32_t>(gofmt::kRuneError);
          }
          gofmt::appendRune(out, static_cast<char32_t>(r));
          continue;
        }
        default:
          return fail("json: invalid string literal");
      }
    }
    if (c == '"' || c < 0x20) return fail("json: invalid string literal");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto [r, width] = gofmt::decodeRune(s.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the text. The genuine one takes three
    // bytes and is copied as it stands.
    if (r == gofmt::kRuneError && width == 1) {
      gofmt::appendRune(out, gofmt::kRuneError);
    } else {
      out.append(s.data() + i, width);
    }
    i += width;
  }
  return out;
}

Result<nlohmann::json> parse(std::string_view raw) { return parseImpl<nlohmann::json>(raw); }
Result<nlohmann::ordered_json> parseOrdered(std::string_view raw) { return parseImpl<nlohmann::ordered_json>(raw); }

const nlohmann::json* find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const nlohmann::json::object_t&>();
  // The exact lookup has to come first, so that an object holding both "Name" and "name" gives the
  // one asked for. The scan below walks the names in sorted order, so "KEY" wins over "Key" when
  // "key" is asked for.
  if (auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [name, value] : members)
    if (equalFoldASCII(name, key)) return &value;
  return nullptr;
}

Status read(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return {};
  if (!(*m)->is_string()) return typeError(**m, key, "string");
  out = (*m)->get_ref<const std::string&>();
  return {};
}

Status read(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  return readInteger(obj, key, out, "int64");
}

Status read(const nlohmann::json& obj, std::string_view key, int& out) { return readInteger(obj, key, out, "int"); }

Status read(const nlohmann::json& obj, std::string_view key, double& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return {};
  // Integer members pass too and are converted, so 3 reads as 3.0.
  if (!(*m)->is_number()) return typeError(**m, key, "float64");
  out = (*m)->get<double>();
  return {};
}

Status read(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto m = member(obj, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) return {};
  if (!(*m)->is_boolean()) return typeError(**m, key, "bool");
  out = (*m)->get<bool>();
  return {};
}

Status read(const nlohmann::json& obj, std::string_view key, nlohmann::json& out) {
  // Repeats the object checks of member() instead of calling it, because member() hides a null
  // that has to be copied here.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type struct", kindOf(obj)));
  // JSON null is copied too: Go sets an interface member to nil for it.
  if (const nlohmann::json* v = find(obj, key)) out = *v;
  return {};
}

// Unlike kindOf(), leaves out the value of an integer.
std::string_view kindName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

bool sameMemberName(std::string_view name, std::string_view field) { return equalFoldASCII(name, field); }

void numbersToDouble(nlohmann::json& value) {
  // An explicit work list takes the place of recursion, so deep nesting costs heap and not stack.
  // The stored pointers stay valid because only scalars are replaced, in place, and no container
  // changes size.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    // Integers beyond 2^53 may lose digits here: 9007199254740993 becomes 9007199254740992.
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace vantorel::json
