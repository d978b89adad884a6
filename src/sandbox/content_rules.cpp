/*
 * Checks the JSON content of two element types and lets other types through. Both checkers parse
 * the text, accept a JSON null and reject a wrong top-level kind; training content is then checked
 * for member types alone, while a test paper also has values that must be filled in. The shape
 * helpers return a bare message, the checkers put the Chinese prefix in front, and the first
 * problem found ends the check.
 */
#include "sandbox/content_rules.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace vantorel::sandbox {
namespace {

// Type-checks the members a decoder of this shape would fill; absent and
// null members pass, as they would decode to zero values.
Status expectKind(const nlohmann::json& object, std::string_view name, nlohmann::json::value_t want,
                  std::string_view wantName) {
  const auto* member = json::find(object, name);
  if (member == nullptr || member->is_null()) return {};
  // nlohmann stores a parsed non-negative integer such as 3 as number_unsigned, so comparing
  // type() with number_integer would reject it; is_number_integer() covers both kinds. A float
  // such as 3.0 still fails.
  const bool ok = want == nlohmann::json::value_t::number_integer ? member->is_number_integer()
                                                                 : member->type() == want;
  if (!ok) {
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type {}", json::kindName(*member), name,
                            wantName));
  }
  return {};
}

using Kind = nlohmann::json::value_t;

Status checkStrings(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto ok = expectKind(object, name, Kind::string, "string"); !ok) return ok;
  }
  return {};
}

Status checkTraining(std::string_view content) {
  auto value = json::parse(content);
  if (!value) return fail("training content 结构不正确: " + value.error().text);
  if (value->is_null()) return {};
  auto wrap = [](Status s) -> Status {
    if (!s) return fail("training content 结构不正确: " + s.error().text);
    return {};
  };
  if (!value->is_object()) {
    return fail(fmt::format("training content 结构不正确: json: cannot unmarshal {} into a training content object",
                            json::kindName(*value)));
  }
  if (auto ok = wrap(expectKind(*value, "name_config", Kind::object, "object")); !ok) return ok;
  // expectKind() also passes an absent or null member, so the kind is tested again before looking
  // inside.
  if (const auto* config = json::find(*value, "name_config"); config != nullptr && config->is_object()) {
    if (auto ok = wrap(checkStrings(*config, {"task_list_name", "knowledge_name"})); !ok) return ok;
  }
  for (auto name : {"selector", "resources", "knowledge"}) {
    if (auto ok = wrap(expectKind(*value, name, Kind::array, "array")); !ok) return ok;
  }
  if (const auto* knowledge = json::find(*value, "knowledge"); knowledge != nullptr && knowledge->is_array()) {
    for (const auto& item : *knowledge) {
      // A null entry passes, as a null member does in expectKind().
      if (item.is_null()) continue;
      if (!item.is_object()) {
        return fail(fmt::format("training content 结构不正确: json: cannot unmarshal {} into knowledge entry",
                                json::kindName(item)));
      }
      if (auto ok = wrap(checkStrings(item, {"name", "describe", "order"})); !ok) return ok;
    }
  }
  return {};
}

// Looks at types alone, so an empty title or an empty answer list passes here; checkTestPaper()
// tests for required values afterwards.
Status checkQuestionShape(const nlohmann::json& question) {
  if (auto ok = expectKind(question, "type", Kind::number_integer, "int"); !ok) return ok;
  if (auto ok = checkStrings(question, {"title", "name", "score", "instruction", "refrence"}); !ok) return ok;
  for (auto name : {"support_markdown", "case_sensitive"}) {
    if (auto ok = expectKind(question, name, Kind::number_integer, "int"); !ok) return ok;
  }
  if (auto ok = expectKind(question, "options", Kind::array, "array"); !ok) return ok;
  if (const auto* options = json::find(question, "options"); options != nullptr && options->is_array()) {
    for (const auto& option : *options) {
      if (!option.is_string() && !option.is_null()) {
        return fail(fmt::format("json: cannot unmarshal {} into field options of type string", json::kindName(option)));
      }
    }
  }
  return expectKind(question, "answer", Kind::array, "array");
}

// An absent, null or non-array member counts as 0, so the caller's single test for 0 covers a
// missing list as well as an empty one.
std::size_t arraySize(const nlohmann::json& question, std::string_view name) {
  const auto* member = json::find(question, name);
  return member != nullptr && member->is_array() ? member->size() : 0;
}

std::string text(const nlohmann::json& question, std::string_view name) {
  const auto* member = json::find(question, name);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

Status checkTestPaper(std::string_view content) {
  auto value = json::parse(content);
  if (!value) return fail("test_paper content 结构不正确: " + value.error().text);
  if (value->is_null()) return {};
  if (!value->is_array()) {
    return fail(fmt::format("test_paper content 结构不正确: json: cannot unmarshal {} into a question list",
                            json::kindName(*value)));
  }
  // The shapes of the whole list are checked before any required value, so a wrong type in
  // question 5 is reported ahead of an empty name in question 1.
  for (const auto& question : *value) {
    if (question.is_null()) continue;
    if (!question.is_object()) {
      return fail(fmt::format("test_paper content 结构不正确: json: cannot unmarshal {} into a question",
                              json::kindName(question)));
    }
    if (auto ok = checkQuestionShape(question); !ok) return fail("test_paper content 结构不正确: " + ok.error().text);
  }
  int number = 0;
  for (const auto& question : *value) {
    ++number;
    const nlohmann::json empty = nlohmann::json::object();
    // A null question passed the shape loop but is read here as an empty object, so the content
    // [null] fails on the missing name of question 1.
    const nlohmann::json& q = question.is_null() ? empty : question;
    const auto* type = json::find(q, "type");
    // A missing or null type reads as 0, the choice question, and therefore needs options.
    const int64_t questionType = type != nullptr && type->is_number_integer() ? type->get<int64_t>() : 0;
    if (text(q, "name").empty()) return fail(fmt::format("第 {} 题题目内容不能为空", number));
    // The score is a string and just has to be non-empty: "0" passes, and so does text that is not
    // a number.
    if (text(q, "score").empty()) return fail(fmt::format("第 {} 题分数不能为空", number));
    if (questionType == 0 && arraySize(q, "options") == 0) return fail(fmt::format("第 {} 题为选择题，选项不能为空", number));
    if (arraySize(q, "answer") == 0) return fail(fmt::format("第 {} 题答案不能为空", number));
  }
  return {};
}

}  // namespace

Status checkElementContent(std::string_view type, std::string_view content) {
  if (type == "training") return checkTraining(content);
  if (type == "test_paper") return checkTestPaper(content);
  return {};
}

}  // namespace vantorel::sandbox
