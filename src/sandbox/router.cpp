/*
 * Matches requests to handlers by path segments and gives handlers their tools for reading
 * parameters and building paged answers. Router::add() splits each pattern once; match() splits
 * the path the same way, picks the best row and only then extracts its captures, which a handler
 * reads through Ctx. Parameter readers return either a value or a 400 refusal, and callers pass a
 * refusal on unchanged. Lists become a page either from JSON values or from text that is already
 * encoded.
 */
#include "sandbox/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <type_traits>

#include "sandbox/form.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox {

Response jsonResponse(int status, const nlohmann::json& value) {
  Response response;
  response.status = status;
  response.body = json::marshal(value);
  return response;
}

// Only the text is set and value_ stays null, so text() and value() both look at text_ first.
Answer Answer::encoded(std::string text) {
  Answer answer;
  answer.text_ = std::move(text);
  return answer;
}

std::string Answer::text() const { return text_ ? *text_ : json::marshal(value_); }

nlohmann::json Answer::value() const {
  if (!text_) return value_;
  auto parsed = json::parse(*text_);
  // Text that does not parse yields a JSON null.
  return parsed ? std::move(*parsed) : nlohmann::json();
}

namespace {

// The whole segment must be a decimal number within int64_t: "-5" passes, while "", "+5", "12a"
// and a number out of range do not. It has to agree with toInt(), so that what "{#name}" accepts
// can be converted by Ctx::id().
bool isInteger(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

std::optional<int64_t> toInt(std::string_view text) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// The parts are views into `path`, whose text must outlive them. Repeated slashes collapse,
// "//a//b/" gives a and b, so no part is empty and callers may use front() on each.
std::vector<std::string_view> pathSegments(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    // The slash stays in front and is stripped at the start of the next round.
    path.remove_prefix(slash);
  }
  return parts;
}

// 0 when there is no such capture or it is not an integer.
int64_t Ctx::id(std::string_view name) const {
  auto value = toInt(segment(name));
  return value ? *value : 0;
}

const std::string& Ctx::segment(std::string_view name) const {
  // Static, because the function returns a reference that must stay valid when the name is
  // unknown.
  static const std::string kEmpty;
  auto it = captures_.find(std::string(name));
  return it == captures_.end() ? kEmpty : it->second;
}

Out<Params> Ctx::form() const {
  auto parsed = parseForm(request_.body);
  if (!parsed) return badRequest("请求体不是合法的表单编码");
  return std::move(*parsed);
}

Out<nlohmann::json> Ctx::jsonObject() const {
  // A body of nothing but JSON whitespace counts as empty and gets its own message instead of a
  // parse error.
  if (request_.body.find_first_not_of(" \t\r\n") == std::string::npos) return badRequest("请求体不能为空，需要 JSON 对象");
  auto parsed = json::parse(request_.body);
  if (!parsed) return badRequest("请求体不是合法的 JSON: " + parsed.error().text);
  if (!parsed->is_object()) return badRequest("请求体必须是 JSON 对象");
  return std::move(*parsed);
}

void Router::add(std::vector<Route> routes) {
  for (auto& route : routes) {
    Compiled row;
    for (auto part : pathSegments(route.pattern)) {
      // Copies the part: it is a view into route.pattern, which is moved away below.
      row.segments.emplace_back(part);
      // "/a/{#id}/b" has two literals; match() ranks rows by this number.
      if (part.front() != '{') ++row.literals;
    }
    row.route = std::move(route);
    // Growing rows_ can move its elements, so a Match::route obtained earlier must not be used
    // after add().
    rows_.push_back(std::move(row));
  }
}

// With null `captures` it only tests. Otherwise captures are written as the segments are walked
// and may be partly filled when a later segment fails, so match() passes a map only for a row that
// already matched.
bool Router::matchSegments(const Compiled& row, const std::vector<std::string_view>& parts,
                           std::map<std::string, std::string>* captures) {
  if (row.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = row.segments[i];
    if (want.front() != '{') {
      if (want != parts[i]) return false;
      continue;
    }
    const bool numeric = want.size() > 1 && want[1] == '#';
    if (numeric && !isInteger(parts[i])) return false;
    if (captures != nullptr) {
      // Cuts off the braces and the '#': "{#id}" takes 2 characters from position 2, "{id}" takes
      // 2 from position 1.
      const std::string name = want.substr(numeric ? 2 : 1, want.size() - (numeric ? 3 : 2));
      (*captures)[name] = std::string(parts[i]);
    }
  }
  return true;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  const auto parts = pathSegments(path);
  const Compiled* best = nullptr;
  for (const auto& row : rows_) {
    if (row.route.method != method || !matchSegments(row, parts, nullptr)) continue;
    // For /a/b the row "/a/b" with two literals beats "/a/{x}" with one. The strict comparison
    // leaves the earlier row in place on a tie.
    if (best == nullptr || row.literals > best->literals) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  Match match;
  match.route = &best->route;
  matchSegments(*best, parts, &match.captures);
  return match;
}

// Ignores the method, so after a failed match() it tells a wrong method from an unknown path.
bool Router::pathKnown(std::string_view path) const {
  const auto parts = pathSegments(path);
  return std::any_of(rows_.begin(), rows_.end(), [&](const Compiled& row) { return matchSegments(row, parts, nullptr); });
}

// A parameter that is present but empty is refused like a missing one.
Out<std::string> requireText(const Params& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return badRequest(fmt::format("缺少参数 {}", name));
  return it->second;
}

// Absent gives an empty optional, but present and empty is refused, since "" is not an integer.
Out<std::optional<int64_t>> optionalInt(const Params& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end()) return std::optional<int64_t>{};
  auto value = toInt(it->second);
  if (!value) return badRequest(fmt::format("参数 {} 必须是整数，得到: {}", name, it->second));
  return value;
}

Out<int64_t> requireInt(const Params& params, const std::string& name) {
  auto value = optionalInt(params, name);
  // Two layers: the outer one holds the refusal for a malformed number, the inner optional is
  // empty when the parameter is absent.
  if (!value) return std::unexpected(value.error());
  if (!*value) return badRequest(fmt::format("缺少参数 {}", name));
  return **value;
}

// The fallback stands in only for an absent parameter; an empty one is returned empty.
std::string textOr(const Params& params, const std::string& name, std::string fallback) {
  auto it = params.find(name);
  return it == params.end() ? std::move(fallback) : it->second;
}

namespace {

// What a member should have been, in the words of the refusal.
template <class T>
constexpr std::string_view expectedType() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "字符串";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "整数";
  } else {
    return "数字";
  }
}

// Three outcomes: an empty optional for an absent or null member, the value when json::read()
// accepts it as T, and otherwise a refusal naming the expected type.
template <class T>
Out<std::optional<T>> jsonMember(const nlohmann::json& object, std::string_view name) {
  const auto* member = json::find(object, name);
  if (member == nullptr || member->is_null()) return std::optional<T>{};
  T value{};
  if (auto ok = json::read(object, name, value); !ok) {
    return badRequest(fmt::format("参数 {} 类型错误，应为{}", name, expectedType<T>()));
  }
  return std::optional<T>{std::move(value)};
}

}  // namespace

Out<std::optional<std::string>> jsonText(const nlohmann::json& object, std::string_view name) {
  return jsonMember<std::string>(object, name);
}

Out<std::optional<int64_t>> jsonInt(const nlohmann::json& object, std::string_view name) {
  return jsonMember<int64_t>(object, name);
}

Out<std::optional<double>> jsonNumber(const nlohmann::json& object, std::string_view name) {
  return jsonMember<double>(object, name);
}

Out<PageWindow> pageWindow(const Params& query, int64_t defaultPageSize) {
  auto page = optionalInt(query, "page");
  if (!page) return std::unexpected(page.error());
  auto size = optionalInt(query, "page_size");
  if (!size) return std::unexpected(size.error());
  // Pages below 1 are read as page 1, which also keeps p - 1 from going negative.
  const int64_t p = std::max<int64_t>(1, page->value_or(1));
  // At least 1, so the division below is defined. Page 3 with size 20 gives offset 40 and limit
  // 20.
  const int64_t s = std::clamp<int64_t>(size->value_or(defaultPageSize), 1, 1000);
  // Overflow-safe: a page past any possible end is simply empty.
  const int64_t offset = p - 1 > std::numeric_limits<int64_t>::max() / s ? std::numeric_limits<int64_t>::max() : (p - 1) * s;
  return PageWindow{offset, s};
}

Out<nlohmann::json> pageOf(std::vector<nlohmann::json> items, const Params& query, int64_t defaultPageSize) {
  auto window = pageWindow(query, defaultPageSize);
  if (!window) return std::unexpected(window.error());
  const auto total = static_cast<int64_t>(items.size());
  std::vector<nlohmann::json> cut;
  // Compares the distance from the offset, because offset + limit could overflow when the offset
  // is the largest int64_t. Of 45 items, page 3 of size 20 takes 40 to 44, and the total stays 45.
  for (int64_t i = window->offset; i < total && i - window->offset < window->limit; ++i) {
    cut.push_back(std::move(items[static_cast<std::size_t>(i)]));
  }
  return pageJson(std::move(cut), total);
}

nlohmann::json pageJson(std::vector<nlohmann::json> items, int64_t total) {
  // Created as an array so that no items encode as [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return nlohmann::json{{"list", std::move(list)}, {"total", total}};
}

// Must write what encoding pageJson() would: no spaces, and "list" before "total" as in name
// order. The items are inserted unchecked, so each has to be one complete compact JSON value.
Answer pageText(const std::vector<std::string>& items, int64_t total) {
  std::string text = "{\"list\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.push_back(',');
    text.append(items[i]);
  }
  fmt::format_to(std::back_inserter(text), "],\"total\":{}}}", total);
  return Answer::encoded(std::move(text));
}

// Not paged: the total is the number of items given.
nlohmann::json listOf(std::vector<nlohmann::json> items) {
  const auto total = static_cast<int64_t>(items.size());
  nlohmann::json list = nlohmann::json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return nlohmann::json{{"list", std::move(list)}, {"total", total}};
}

}  // namespace vantorel::sandbox
