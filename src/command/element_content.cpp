/*
 * Checks the content of an element locally by decoding it member by member, with error texts in
 * the style of a typed decoder. Each validator parses the text, reads the members it knows through
 * readArray, readStrings and json::read, and puts a prefix naming the content type before a
 * decoding error. Most decoded values are dropped, since only their types matter; a test paper
 * keeps a few in Question for a second pass over its questions. contentRules ties the validators
 * to their element types.
 */
#include "command/element_content.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace vantorel::command {
namespace {


// Reads an array member (absent or null: empty). `each` checks every
// element; the error reads like Go's decoder.
Status readArray(const nlohmann::json& obj, std::string_view key, std::string_view goType,
                 const std::function<Status(const nlohmann::json&)>& each, std::size_t* size = nullptr) {
  // The member is read as raw JSON first, so that null, a wrong kind and a real array can be told
  // apart below.
  nlohmann::json value;
  if (auto ok = json::read(obj, key, value); !ok) return ok;
  if (value.is_null()) return {};
  if (!value.is_array()) {
    return fail(
        fmt::format("json: cannot unmarshal {} into Go struct field .{} of type {}", json::kindName(value), key, goType));
  }
  for (const auto& item : value) {
    if (auto ok = each(item); !ok) return ok;
  }
  // Written only for a real array whose elements all passed. For an absent or null member the
  // caller's count keeps its starting value, which is 0 in Question.
  if (size != nullptr) *size = value.size();
  return {};
}

// For arrays whose elements may be anything: readArray then checks only that the member is an
// array.
Status anyValue(const nlohmann::json&) {
  return {};
}

// The text read is thrown away; what counts is whether each member can be read as a string. The
// first one that cannot ends the check.
Status readStrings(const nlohmann::json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    std::string text;
    if (auto ok = json::read(obj, key, text); !ok) return ok;
  }
  return {};
}

Status decodeTraining(const nlohmann::json& content) {
  nlohmann::json nameConfig;
  if (auto ok = json::read(content, "name_config", nameConfig); !ok) return ok;
  if (auto ok = readStrings(nameConfig, {"task_list_name", "knowledge_name"}); !ok) return ok;
  if (auto ok = readArray(content, "selector", "[]interface {}", anyValue); !ok) return ok;
  if (auto ok = readArray(content, "resources", "[]interface {}", anyValue); !ok) return ok;
  return readArray(content, "knowledge", "[]struct", [](const nlohmann::json& item) {
    return readStrings(item, {"name", "describe", "order"});
  });
}

// Holds just what the second pass judges, with the two arrays reduced to their sizes. Type 0 is
// both the starting value and the choice question.
struct Question {
  int64_t type = 0;
  std::string name;
  std::string score;
  std::size_t options = 0;
  std::size_t answers = 0;
};

// Reads title, instruction, refrence and the two flags only to catch type errors; their values do
// not reach Question.
Result<Question> decodeQuestion(const nlohmann::json& item) {
  Question q;
  if (auto ok = json::read(item, "type", q.type); !ok) return std::unexpected(ok.error());
  if (auto ok = readStrings(item, {"title"}); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(item, "name", q.name); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(item, "score", q.score); !ok) return std::unexpected(ok.error());
  auto isString = [](const nlohmann::json& option) -> Status {
    // A null option is accepted and still counted: an array of "A" and null gives options = 2.
    if (option.is_string() || option.is_null()) return {};
    return fail(fmt::format("json: cannot unmarshal {} into Go struct field .options of type string", json::kindName(option)));
  };
  if (auto ok = readArray(item, "options", "[]string", isString, &q.options); !ok) return std::unexpected(ok.error());
  if (auto ok = readArray(item, "answer", "[]interface {}", anyValue, &q.answers); !ok)
    return std::unexpected(ok.error());
  if (auto ok = readStrings(item, {"instruction", "refrence"}); !ok) return std::unexpected(ok.error());
  int64_t flag = 0;
  if (auto ok = json::read(item, "support_markdown", flag); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(item, "case_sensitive", flag); !ok) return std::unexpected(ok.error());
  return q;
}

}  // namespace

Status validateTrainingContent(std::string_view content) {
  auto wrap = [](const Error& e) { return fail("training content 结构不正确: " + e.text); };
  auto value = json::parse(content);
  if (!value) return wrap(value.error());
  if (auto ok = decodeTraining(*value); !ok) return wrap(ok.error());
  return {};
}

Status validateTestPaperContent(std::string_view content) {
  auto wrap = [](const Error& e) { return fail("test_paper content 结构不正确: " + e.text); };
  auto value = json::parse(content);
  if (!value) return wrap(value.error());
  // A null document passes as a paper without questions, just as an empty array does.
  if (value->is_null()) return {};
  if (!value->is_array()) {
    return wrap(Error{fmt::format("json: cannot unmarshal {} into Go value of type []struct", json::kindName(*value))});
  }
  // The whole paper decodes before any question is judged, so a type error
  // anywhere wins over a missing field earlier on.
  std::vector<Question> questions;
  for (const auto& item : *value) {
    auto q = decodeQuestion(item);
    if (!q) return wrap(q.error());
    questions.push_back(std::move(*q));
  }
  // Reports the first gap found, going through the questions in order and counting from 1 in the
  // message: if questions[1] has a name but no score, the text speaks of question 2.
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    const std::size_t n = i + 1;
    if (q.name.empty()) return fail(fmt::format("第 {} 题题目内容不能为空", n));
    if (q.score.empty()) return fail(fmt::format("第 {} 题分数不能为空", n));
    // Only type 0 needs options. An answer is needed whatever the type, and one null in the array
    // is enough, since anyValue accepts it and the size counts it.
    if (q.type == 0 && q.options == 0) return fail(fmt::format("第 {} 题为选择题，选项不能为空", n));
    if (q.answers == 0) return fail(fmt::format("第 {} 题答案不能为空", n));
  }
  return {};
}

// The map is built on the first call and lives until the program ends, so iterators into it stay
// valid. The transparent std::less<> lets a lookup use a string_view without building a
// std::string.
const std::map<std::string, ContentRule, std::less<>>& contentRules() {
  static const std::map<std::string, ContentRule, std::less<>> rules{
      {"training", validateTrainingContent},
      {"test_paper", validateTestPaperContent},
  };
  return rules;
}

}  // namespace vantorel::command
