#pragma once
// JSON facilities of the program:
//  - the raw scanner, which keeps platform JSON as bytes (validate, compact,
//    re-indent, split an object into members) without building a tree;
//  - the Go-compatible writer for values built with nlohmann::json;
//  - typed decoding that is strict on member types and lenient on presence.
// All of it is iterative and bounded by kMaxDepth, so hostile input cannot
// exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace vantorel {
class ChunkedWriter;
}

namespace vantorel::json {

/// Deepest nesting of arrays and objects accepted anywhere.
inline constexpr std::size_t kMaxDepth = 10000;

/// Checks that `raw` is exactly one JSON value (surrounding white space
/// allowed). Error texts follow Go's encoding/json: "unexpected end of JSON
/// input", "invalid character 'x' looking for beginning of value",
/// "invalid character '}' after object key", and for nesting beyond
/// kMaxDepth "invalid character '[' exceeded max depth" (Go's full text).
Status validate(std::string_view raw);

/// Appends `raw` (already valid) without insignificant white space; with
/// `escapeHTML`, '<' '>' '&' U+2028 U+2029 inside strings become \u003c,
/// \u003e, \u0026, \u2028, \u2029. Everything else is copied byte for byte.
void appendCompact(std::string& out, std::string_view raw, bool escapeHTML = true);

/// Appends `raw` (already valid) re-indented like Go's json.Indent with
/// two-space indentation and HTML escaping: members keep their order and
/// numbers their digits; "{}" and "[]" stay on one line. `depth` is the
/// nesting level the value starts at (continuation lines get 2*depth spaces).
void appendIndented(std::string& out, std::string_view raw, int depth = 0);
/// The same text as appendIndented, handed on in the writer's pieces.
void writeIndented(ChunkedWriter& out, std::string_view raw, int depth = 0);

/// One member of an object: the decoded name and the raw value bytes.
struct Member {
  std::string name;
  std::string_view value;
};

/// validate() that, when `raw` is an object, also splits it into its members
/// (in order, duplicates kept, as objectMembers does) in the same pass; any
/// other value leaves `topMembers` empty.
Status validate(std::string_view raw, std::vector<Member>& topMembers);

/// Splits a raw object into its members, in order, duplicates kept.
/// `raw` must be valid; fails when it is not an object (null included).
Result<std::vector<Member>> objectMembers(std::string_view raw);

/// Decodes one raw JSON string literal (with quotes) into its UTF-8 text.
/// Like Go: unpaired surrogate escapes and undecodable bytes become U+FFFD.
Result<std::string> unquote(std::string_view literal);

/// Appends `s` as a JSON string literal like Go's encoder: HTML characters
/// and U+2028/U+2029 escaped, control characters as \n \r \t or \u00XX,
/// invalid UTF-8 replaced by \ufffd.
void appendQuoted(std::string& out, std::string_view s);

/// Go-compatible compact encoding of a value built with nlohmann::json
/// (object members as the value holds them: sorted for json, insertion
/// order for ordered_json); floats via gofmt::formatJSONFloat.
/// Binary and discarded values, and non-finite floats (which Go refuses to
/// encode and parse() never yields), are written as null.
std::string marshal(const nlohmann::json& v);
std::string marshal(const nlohmann::ordered_json& v);

/// Parses `raw` into a generic value after validating it iteratively.
/// Same error texts as validate(). Integer literals become number_integer,
/// or number_unsigned beyond int64, else number_float (so does "1.0");
/// a literal beyond float64 range fails like Go's decoder. Strings decode
/// as unquote() does; a repeated member name keeps the last value.
Result<nlohmann::json> parse(std::string_view raw);
Result<nlohmann::ordered_json> parseOrdered(std::string_view raw);

// Typed member readers: strict on type, lenient on presence. An absent
// member or JSON null leaves `out` unchanged and succeeds; a member of the
// wrong JSON type fails. Integers accept only integer literals that fit.
// Member lookup is exact first, then ASCII case-insensitive (as Go's decoder).
// `obj` must be an object or null (null reads as "all absent").
Status read(const nlohmann::json& obj, std::string_view key, std::string& out);
Status read(const nlohmann::json& obj, std::string_view key, int64_t& out);
Status read(const nlohmann::json& obj, std::string_view key, int& out);
Status read(const nlohmann::json& obj, std::string_view key, double& out);
Status read(const nlohmann::json& obj, std::string_view key, bool& out);
/// Any JSON value (copied as is, null included, as Go sets an interface to
/// nil; absent leaves `out` unchanged).
Status read(const nlohmann::json& obj, std::string_view key, nlohmann::json& out);

/// The JSON kind in the words of Go's decoder errors: "object", "array",
/// "string", "bool", "number" or "null".
std::string_view kindName(const nlohmann::json& value);

/// Turns every integer inside `value` into a double, as a generic decoded
/// value holds numbers (so 42 is written back as 42, 1e21 as 1e+21).
void numbersToDouble(nlohmann::json& value);

/// Whether an object member named `name` fills the field `field`: equal, or
/// equal but for ASCII letter case (how Go's decoder matches names).
bool sameMemberName(std::string_view name, std::string_view field);

/// Finds a member like read() does; nullptr when absent.
const nlohmann::json* find(const nlohmann::json& obj, std::string_view key);

}  // namespace vantorel::json
