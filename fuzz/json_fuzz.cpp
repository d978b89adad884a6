// Feeds arbitrary bytes to the raw scanner and decoder and checks the
// invariants that tie them together: whatever validates can be compacted,
// re-indented, split and parsed, and every output is itself valid JSON;
// the quick validity check and the Go-worded scanner give one verdict.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/gofmt.hpp"
#include "support/json.hpp"
#include "support/json_detail.hpp"

namespace json = vantorel::json;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

void checkValid(std::string_view raw) {
  std::string compact;
  json::appendCompact(compact, raw);
  check(json::validate(compact).has_value(), "compact output validates");
  std::string indented;
  json::appendIndented(indented, raw, 2);
  check(json::validate(indented).has_value(), "indented output validates");
  // Re-indenting changes nothing but white space and HTML escapes.
  std::string recompacted;
  json::appendCompact(recompacted, indented, false);
  check(recompacted == compact, "compact(indent(x)) == compact(x)");

  std::size_t start = raw.find_first_not_of(" \t\r\n");
  if (raw[start] == '{') {
    auto members = json::objectMembers(raw);
    check(members.has_value(), "object splits into members");
    for (const auto& m : *members) check(json::validate(m.value).has_value(), "member value validates");
  }

  auto tree = json::parseOrdered(raw);
  if (!tree) {
    check(tree.error().text.starts_with("json: cannot unmarshal number"), "parse fails only on huge numbers");
    return;
  }
  std::string once = json::marshal(*tree);
  check(json::validate(once).has_value(), "marshal output validates");
  auto again = json::parseOrdered(once);
  check(again.has_value(), "marshal output parses");
  // One round may still change text: a float -0 prints as "-0", which reads
  // back as the integer 0 (as Go's ParseInt would). After that it settles.
  std::string twice = json::marshal(*again);
  auto third = json::parseOrdered(twice);
  check(third.has_value() && json::marshal(*third) == twice, "marshal is stable");
  check(json::parse(raw).has_value(), "sorted parse agrees");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(json::detail::quickCheckAgrees(raw), "the quick check agrees with the scanner");
  if (json::validate(raw)) checkValid(raw);

  if (auto text = json::unquote(raw)) {
    std::string quoted;
    json::appendQuoted(quoted, *text);
    auto back = json::unquote(quoted);
    check(back.has_value() && *back == *text, "appendQuoted round-trips unquote");
  }
  (void)vantorel::gofmt::quote(raw);
  (void)vantorel::gofmt::trimSpace(raw);
  (void)vantorel::gofmt::parseInt64(raw);
  return 0;
}
