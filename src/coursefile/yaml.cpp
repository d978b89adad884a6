/*
 * Reads a YAML or JSON text into one JSON value and writes JSON values as YAML. parseYaml first
 * tries a text that opens with a brace as JSON; otherwise yaml-cpp builds a node tree and a
 * Converter turns it into JSON, typing plain scalars through resolvePlain. emitYaml goes the other
 * way and reads its own output back with parseYaml. Both directions share resolvePlain, so what
 * the reader would take for a number, boolean or null is what the writer puts in quotes.
 */
#include "coursefile/yaml.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <set>

namespace vantorel::coursefile {
namespace {

using json = nlohmann::json;

// Limits the recursion of Converter. The root has depth 0, so a value at depth 64 still passes and
// one at 65 fails.
constexpr int kMaxDepth = 64;
// Aliases share nodes; expanding them is bounded by the nodes produced.
constexpr std::size_t kMaxNodes = 500'000;

// An empty plain scalar is null, so "name:" with nothing after it gives null; an empty string has
// to be quoted.
bool isNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Only these spellings are booleans. Words such as yes, no, on and off stay strings.
std::optional<bool> asBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// False for an empty text, so a bare "0x", "0o" or "-" is not taken for a number.
bool allOf(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

/// Integers of the core schema: decimal with sign, 0o octal, 0x hex.
std::optional<json> asInteger(std::string_view s) {
  // A sign is accepted for decimals only: "-0x1F" is left a string. Leading zeros do not mean
  // octal, so "010" is 10.
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
    if (!allOf(digits, "01234567")) return std::nullopt;
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
    if (!allOf(digits, "0123456789abcdefABCDEF")) return std::nullopt;
  } else {
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!allOf(digits, "0123456789")) return std::nullopt;
  }
  // The digits are read without their sign, because the lowest 64-bit integer has a magnitude one
  // above INT64_MAX. That one value is returned directly below, since negating it as a signed
  // number would overflow.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative && magnitude <= static_cast<uint64_t>(INT64_MAX)) return json(static_cast<int64_t>(magnitude));
    if (negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
      return json(magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude));
    }
  }
  // Too large for 64 bits: a number all the same.
  if (base == 10) return json(std::strtod(std::string(s).c_str(), nullptr));
  // Reached by hexadecimal or octal values above INT64_MAX, such as 0xFFFFFFFFFFFFFFFF. asFloat
  // does not accept them either, so they end up as strings.
  return std::nullopt;
}

/// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool floatSyntax(std::string_view s) {
  // Every digit run moves `i` forward, and the text matches only if `i` ends at its end. "1.",
  // ".5" and "1e3" match; ".", "1e" and "1.2.3" do not.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<json> asFloat(std::string_view s) {
  if (!floatSyntax(s)) return std::nullopt;
  const double value = std::strtod(std::string(s).c_str(), nullptr);
  // A number too large for a double, such as 1e999, would become infinity, which JSON cannot hold.
  // It stays a string.
  if (!std::isfinite(value)) return std::nullopt;
  return json(value);
}

/// Infinity and NaN are YAML floats that JSON cannot hold: refused.
bool isSpecialFloat(std::string_view s) {
  static const std::set<std::string_view> words = {".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF",
                                                   "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",  ".NAN"};
  return words.contains(s);
}

// No value means the text is a string. Integers must be tried before floats, because "12" also
// fits the float syntax and would become 12.0.
std::optional<json> resolvePlain(std::string_view s) {
  if (isNull(s)) return json(nullptr);
  if (auto b = asBool(s)) return json(*b);
  if (auto i = asInteger(s)) return i;
  if (auto f = asFloat(s)) return f;
  return std::nullopt;
}

// yaml-cpp counts lines and columns from zero, people from one. A null mark gives an empty prefix,
// so the message still reads well.
std::string where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Counts nodes over the whole walk, so each document needs a fresh instance. An aliased node is
// counted again at each place it is used.
class Converter {
 public:
  Result<json> convert(const YAML::Node& node, int depth) {
    if (++nodes_ > kMaxNodes) return fail("the document expands to too many values (aliases?)");
    if (depth > kMaxDepth) return fail(where(node.Mark()) + fmt::format("nesting deeper than {} levels", kMaxDepth));
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return json(nullptr);
      case YAML::NodeType::Scalar: return scalar(node);
      case YAML::NodeType::Sequence: {
        json out = json::array();
        for (const auto& item : node) {
          auto value = convert(item, depth + 1);
          if (!value) return value;
          out.push_back(std::move(*value));
        }
        return out;
      }
      case YAML::NodeType::Map: {
        json out = json::object();
        for (const auto& entry : node) {
          if (!entry.first.IsScalar()) return fail(where(entry.first.Mark()) + "a key must be a plain text");
          // Keys are taken as text and not typed, so 1 and "1" are the same key and the second is
          // refused as a duplicate. Without that test the later value would silently replace the
          // earlier one.
          const std::string& key = entry.first.Scalar();
          if (out.contains(key)) return fail(where(entry.first.Mark()) + fmt::format("duplicate key \"{}\"", key));
          auto value = convert(entry.second, depth + 1);
          if (!value) return value;
          out[key] = std::move(*value);
        }
        return out;
      }
    }
    return json(nullptr);
  }

 private:
  static Result<json> scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    // "!" marks a quoted (or block) scalar, which is always a string.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return json(text);
    // Of the standard tags only str decides the type. With the others the text decides, so 12
    // tagged as a float is still the integer 12. Custom tags are refused below.
    if (tag == "?" || tag.empty() || tag.starts_with("tag:yaml.org,2002:")) {
      if (isSpecialFloat(text)) return fail(where(node.Mark()) + fmt::format("{} cannot be represented", text));
      if (auto value = resolvePlain(text)) return *value;
      return json(text);
    }
    return fail(where(node.Mark()) + fmt::format("unsupported tag {}", tag));
  }

  std::size_t nodes_ = 0;
};

// Also skips the bytes of a UTF-8 byte order mark, so a JSON text that starts with one is still
// recognised.
std::string_view firstNonSpace(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  return at == std::string_view::npos ? std::string_view{} : text.substr(at);
}

// ---- writing -------------------------------------------------------------------

bool literalFits(const std::string& s) {
  // Accepts only texts that a literal block gives back unchanged: "a\nb\n" fits, "a\nb" would gain
  // a final newline. Tabs and other control characters are refused, as are lines that begin or end
  // with a space, since a leading one could be read as indentation.
  if (s.find('\n') == std::string::npos) return false;
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
  }
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find('\n', start);
    const std::string_view line = std::string_view(s).substr(start, end == std::string::npos ? s.npos : end - start);
    if (!line.empty() && (line.front() == ' ' || line.back() == ' ')) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Without a chomping indicator a block keeps exactly one final newline.
  return s.ends_with('\n') && !s.ends_with("\n\n") && s.front() != '\n';
}

// With plainStrings false every string value is double-quoted; otherwise literal blocks and plain
// text are used where they read back as strings. Numbers are formatted here and written as plain
// text.
void emitValue(YAML::Emitter& out, const nlohmann::ordered_json& v, bool plainStrings) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: out << YAML::Null; break;
    case nlohmann::ordered_json::value_t::boolean: out << v.get<bool>(); break;
    case nlohmann::ordered_json::value_t::number_integer: out << fmt::format("{}", v.get<int64_t>()); break;
    case nlohmann::ordered_json::value_t::number_unsigned: out << fmt::format("{}", v.get<uint64_t>()); break;
    case nlohmann::ordered_json::value_t::number_float: {
      std::string text = fmt::format("{}", v.get<double>());
      // "1e+21" is a YAML float only with a dot or digits before the "e".
      if (!asFloat(text) && !asInteger(text)) text = fmt::format("{:.17g}", v.get<double>());
      out << text;
      break;
    }
    case nlohmann::ordered_json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (plainStrings && literalFits(s)) {
        out << YAML::Literal << s;
      } else if (!plainStrings || plainScalarIsNotString(s) || s.empty()) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case nlohmann::ordered_json::value_t::array:
      if (v.empty()) {
        // Block style has no way to write an empty collection, so this one and the empty object
        // below use flow style.
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& item : v) emitValue(out, item, plainStrings);
      out << YAML::EndSeq;
      break;
    case nlohmann::ordered_json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.items()) {
        out << YAML::Key;
        // Quotes a key such as 12, true or null, which a YAML reader that types its keys would not
        // see as a string.
        if (plainScalarIsNotString(key) || key.empty()) {
          out << YAML::DoubleQuoted << key;
        } else {
          out << key;
        }
        out << YAML::Value;
        emitValue(out, item, plainStrings);
      }
      out << YAML::EndMap;
      break;
    default: out << YAML::Null; break;
  }
}

std::string emitWith(const nlohmann::ordered_json& value, bool plainStrings) {
  YAML::Emitter out;
  out.SetIndent(2);
  // Keeps non-ASCII text readable instead of writing escapes.
  out.SetOutputCharset(YAML::EmitNonAscii);
  emitValue(out, value, plainStrings);
  std::string text = out.c_str();
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

}  // namespace

// Includes infinity and NaN, which resolvePlain leaves out: unquoted, they would make the reader
// fail.
bool plainScalarIsNotString(std::string_view text) { return resolvePlain(text).has_value() || isSpecialFloat(text); }

Result<json> parseYaml(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    return fail(fmt::format("the document is larger than {} MiB", kMaxDocumentBytes >> 20));
  }
  // A JSON document is read as JSON: exact numbers and fast for large ones.
  if (firstNonSpace(text).starts_with('{')) {
    // Parses without exceptions and is allowed to fail: a YAML flow map such as {a: 1} also starts
    // with a brace and goes on to the YAML reader.
    json value = json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
  }
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    // An empty text holds no document and is refused here, as are several documents in one text.
    if (documents.size() != 1) return fail(fmt::format("expected one YAML document, found {}", documents.size()));
    Converter converter;
    return converter.convert(documents.front(), 0);
  } catch (const YAML::Exception& e) {
    return fail(where(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::string emitYaml(const nlohmann::ordered_json& value) {
  // The emitter's choices are checked by reading the text back; if anything
  // reads differently, every string is written double-quoted instead.
  std::string text = emitWith(value, true);
  // Both sides are compared as plain json, where key order plays no part. A text that cannot be
  // read back at all also leads to the quoted form.
  auto back = parseYaml(text);
  if (back && *back == json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace))) return text;
  return emitWith(value, false);
}

}  // namespace vantorel::coursefile
