// The course document: YAML reading and writing, the schema's problems with
// their paths, and the plan between a document and a platform course.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "coursefile/commands.hpp"
#include "coursefile/plan.hpp"
#include "coursefile/schema.hpp"
#include "coursefile/sha256.hpp"
#include "coursefile/yaml.hpp"

namespace vantorel::coursefile {
namespace {

using nlohmann::json;

// Quoting decides the type: 5 is a number and "5" a string, and '007' keeps its zeros. The
// hexadecimal 0x1F reads as 31, and the literal block keeps its line breaks, the final one
// included.
TEST(CourseYaml, PlainScalarsResolveByTheCoreSchemaAndQuotedOnesStayText) {
  auto doc = parseYaml(R"(
a: 5
b: "5"
c: 2.5
d: true
e: ~
f: 0x1F
g: hello world
h: '007'
i: 99999999999999999999
j: |
  two
  lines
k: [1, "x", null]
)");
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_EQ((*doc)["a"], json(5));
  EXPECT_EQ((*doc)["b"], json("5"));
  EXPECT_EQ((*doc)["c"], json(2.5));
  EXPECT_EQ((*doc)["d"], json(true));
  EXPECT_TRUE((*doc)["e"].is_null());
  EXPECT_EQ((*doc)["f"], json(31));
  EXPECT_EQ((*doc)["g"], json("hello world"));
  EXPECT_EQ((*doc)["h"], json("007"));
  // Twenty nines exceed the 64-bit integer range, so the value becomes a float. The kind is
  // checked and not the value, since a double cannot hold all those digits.
  EXPECT_TRUE((*doc)["i"].is_number_float());
  EXPECT_EQ((*doc)["j"], json("two\nlines\n"));
  EXPECT_EQ((*doc)["k"], json::parse(R"([1,"x",null])"));
}

// The expected texts are fragments searched for inside the error, so the wording around them may
// change. The last row opens 70 brackets against a limit of 64 levels; it is well-formed YAML and
// fails on depth alone.
TEST(CourseYaml, RefusesWhatCannotBeOneCleanValue) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: 1\na: 2\n", "duplicate key \"a\""},
      {"a: 1\n---\nb: 2\n", "expected one YAML document, found 2"},
      {"a: [1, 2\n", "line "},
      {"a: .nan\n", ".nan cannot be represented"},
      {"a: !custom x\n", "unsupported tag"},
      {std::string(70, '[') + std::string(70, ']'), "nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto doc = parseYaml(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_NE(doc.error().text.find(c.error), std::string::npos) << doc.error().text;
  }
  // Aliases that would expand beyond the node budget ("billion laughs").
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The seven lines b to h each list the previous anchor ten times. Starting from ten scalars in
  // a, h alone would expand to 10^8 values from a few hundred bytes of text, so the count has to
  // be stopped during expansion and not after it.
  for (char c = 'b'; c <= 'h'; ++c) {
    bomb += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, char(c - 1), char(c - 1),
                        char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1), char(c - 1),
                        char(c - 1));
  }
  auto doc = parseYaml(bomb);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().text.find("too many values"), std::string::npos) << doc.error().text;
}

// The strings "5", "true", "null" and "" would change type if written plain, and "a: b", "- x" and
// "#c" would change the structure or vanish as a comment, so the writer has to quote them. The
// same holds for the key "5".
TEST(CourseYaml, WritesWhatReadsBackTheSame) {
  const auto value = nlohmann::ordered_json::parse(R"({
    "s": ["5", "true", "null", "", "a: b", "- x", "#c", "plain", "line\n", "two\nlines", " lead\nx\n", "tab\tin", "é中"],
    "n": [1, -3, 2.5, 0.1, 1e21, 1e-7],
    "b": [true, false], "z": null, "e": [], "o": {}, "5": "key that looks like a number"
  })");
  const std::string text = emitYaml(value);
  auto back = parseYaml(text);
  ASSERT_TRUE(back) << back.error().text << "\n" << text;
  // The value goes through dump and parse to become the same unordered json type as the one read
  // back. Member order is therefore not compared here, just names, values and types.
  EXPECT_EQ(*back, json::parse(value.dump())) << text;
  // Readable where it can be: a multi-line text with a final newline is a block.
  EXPECT_NE(emitYaml(nlohmann::ordered_json{{"d", "one\ntwo\n"}}).find("d: |\n  one\n  two\n"), std::string::npos);
}

// The list is compared whole, so the order of the problems is part of the contract: "colour"
// stands second in the document but is reported last, and a training element's tasks come before
// its content. Paths start inside the course, without a "course." prefix. Score has two types: a
// condition's is a number, a question's is a string. An empty tasks list on a slide element is
// still a problem, and a question that omits its type is held to the rules of a choice question.
TEST(CourseSchema, ListsEveryProblemWithItsPath) {
  auto doc = parseYaml(R"(
course:
  name: C
  colour: red
  chapters:
    - name: ch
      scenarios:
        - name: s
          duration: -1
          elements:
            - type: training
              name: lab
              content:
                knowledge:
                  - name: k
                    order: 1
              tasks:
                - name: t
                  conditions:
                    - name: c
                      type: 2
                      score: "5"
            - type: test_paper
              name: paper
              content:
                - name: q1
                  score: 5
                  answer: []
                - name: ""
                  type: 1
                  score: "2"
                  answer: [A]
            - type: full_slide
              name: slides
              tasks: []
            - type: quiz
              name: x
)");
  ASSERT_TRUE(doc) << doc.error().text;
  // Validation collects problems and carries on, so one run over this document yields all eleven;
  // stopping at the first would leave the author to find them one at a time.
  const auto problems = validateDocument(*doc);
  const std::vector<std::string> expected = {
      "chapters[0].scenarios[0].duration: must be at least 0",
      "chapters[0].scenarios[0].elements[0].tasks[0].conditions[0].type: must be at most 1",
      "chapters[0].scenarios[0].elements[0].tasks[0].conditions[0].score: expected a number",
      "chapters[0].scenarios[0].elements[0].content.knowledge[0].order: expected a string",
      "chapters[0].scenarios[0].elements[1].content[0].score: expected a string",
      "chapters[0].scenarios[0].elements[1].content[0].answer: must not be empty",
      "chapters[0].scenarios[0].elements[1].content[0].options: a choice question needs options",
      "chapters[0].scenarios[0].elements[1].content[1].name: must not be empty",
      "chapters[0].scenarios[0].elements[2].tasks: only training elements have it",
      "chapters[0].scenarios[0].elements[3].type: expected one of training, test_paper, full_slide, learn_material, "
      "video, creative, got \"quiz\"",
      "colour: unknown member",
  };
  EXPECT_EQ(problems, expected);
}

// Members beside "course" are reported by their bare name, just like members directly inside it:
// "course: is required" concerns the top level, "name: is required" the course itself. A member of
// the wrong type gives one problem and its contents are not entered.
TEST(CourseSchema, TopLevelAndMissingMembers) {
  EXPECT_EQ(validateDocument(json::parse(R"({"courses": {}})")),
            (std::vector<std::string>{"courses: unknown member", "course: is required"}));
  EXPECT_EQ(validateDocument(json::parse(R"({"course": {"chapters": [{"scenarios": "x"}]}})")),
            (std::vector<std::string>{"name: is required", "chapters[0].name: is required",
                                      "chapters[0].scenarios: expected an array"}));
}

TEST(CourseSchema, JsonSchemaComesFromTheSameDefinitions) {
  const auto schema = documentJsonSchema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["properties"]["course"]["$ref"], "#/$defs/course");
  const auto& defs = schema["$defs"];
  EXPECT_EQ(defs["course"]["required"], nlohmann::ordered_json::array({"name"}));
  EXPECT_EQ(defs["condition"]["properties"]["type"]["maximum"], 1);
  EXPECT_EQ(defs["question"]["properties"]["score"]["type"], "string");
  // The element's content rule is an if/then on its type.
  bool trainingRule = false;
  // The rules under allOf are searched by content and not by position, so adding or reordering
  // rules does not break the test. The contains calls come before the reads because a lookup on a
  // const json needs the key to exist. If no rule fits, the flag stays false and the test fails
  // instead of passing on an empty search.
  for (const auto& rule : defs["element"]["allOf"]) {
    if (rule["if"]["properties"]["type"]["enum"] == nlohmann::ordered_json::array({"training"}) &&
        rule.contains("then") && rule["then"]["properties"].contains("content")) {
      trainingRule = rule["then"]["properties"]["content"]["$ref"] == "#/$defs/training_content";
    }
  }
  EXPECT_TRUE(trainingRule);
}

// A record without an id can be found on the platform by its name alone, so the first A clashes
// with the second although the second has an id. The two chapters named B both carry ids, 8 and 9,
// and are absent from the error: ids tell them apart.
TEST(CourseDocument, SiblingsMatchedByNameNeedDistinctNames) {
  auto course = parseDocument(R"(
course:
  name: C
  chapters:
    - {name: A}
    - {name: A, id: 7}
    - {name: B, id: 8}
    - {name: B, id: 9}
)",
                              "doc");
  ASSERT_FALSE(course);
  EXPECT_EQ(course.error().text,
            "invalid course document: chapters[1]: the name \"A\" is also chapters[0]; siblings without an id need "
            "distinct names");
}

TEST(CourseSha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes run through thousands of 64-byte blocks, which exercises the carrying of state
  // from block to block.
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Feeding one byte per call checks that partial blocks are buffered between updates. The message
  // is 56 bytes long; the padding byte and the 8-byte length bring it to 65, so finishing has to
  // spill into a second block.
  Sha256 pieces;
  for (char c : std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) pieces.update(std::string_view(&c, 1));
  EXPECT_EQ(pieces.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// ---- plans -----------------------------------------------------------------------

Course platformCourse() {
  // Builds the platform's side of the comparisons in memory. It has to stay in step with kSame,
  // because the plan tests take the two as equal and then alter the document.
  Course c;
  c.id = 1;
  c.name = "C";
  c.description = "d";
  c.period = 2;
  c.poster = "";
  c.introduce = "";
  // The tens of an id give the level and the units the chapter: 10 is chapter "one", 41 the task
  // under "two". Below the chapters, names repeat in both branches, so a match by name works just
  // within the right parent.
  for (int i = 0; i < 2; ++i) {
    Chapter ch;
    ch.id = 10 + i;
    ch.name = i == 0 ? "one" : "two";
    Scenario s;
    s.id = 20 + i;
    s.name = "s";
    s.description = "";
    s.duration = 0;
    Element e;
    e.id = 30 + i;
    e.type = "training";
    e.name = "lab";
    e.contentText = R"({"knowledge":[]})";
    // Parsed from contentText so that the raw text and the parsed value describe the same content.
    e.content = json::parse(e.contentText);
    Task t;
    t.id = 40 + i;
    t.name = "t";
    t.listorder = 0;
    Condition cond;
    cond.id = 50 + i;
    cond.name = "c";
    cond.score = 5;
    t.conditions.push_back(cond);
    e.tasks.push_back(t);
    s.elements.push_back(e);
    ch.scenarios.push_back(s);
    c.chapters.push_back(ch);
  }
  return c;
}

std::shared_ptr<const Course> desired(const std::string& text) {
  auto course = parseDocument(text, "doc");
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. On a parse error the caller gets an empty course, so the pointer is never null
  // and the test goes on to report its own failures.
  EXPECT_TRUE(course) << course.error().text;
  return std::make_shared<const Course>(course ? *course : Course{});
}

// Describes the course of platformCourse without any ids, so records are matched by name. It
// leaves out the poster, the introduction and the scenarios' description and duration. The tests
// below edit this text by searching for exact fragments, so its spelling and indentation matter to
// them.
const char* kSame = R"(
course:
  name: C
  description: d
  period: 2
  chapters:
    - name: one
      scenarios:
        - name: s
          elements:
            - {type: training, name: lab, content: {knowledge: []}, tasks: [{name: t, conditions: [{name: c, type: 0, score: 5}]}]}
    - name: two
      scenarios:
        - name: s
          elements:
            - {type: training, name: lab, content: {knowledge: []}, tasks: [{name: t, conditions: [{name: c, type: 0, score: 5}]}]}
)";

// Reduces operations to "op kind place" lines that can be compared as a list, order included. An
// operation with an empty path shows its id instead, as in "delete chapter 10": a deleted record
// has no place in the document.
std::vector<std::string> summary(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& op : plan.operations) out.push_back(op.op + " " + op.kind + " " + (op.path.empty() ? std::to_string(op.id) : op.path));
  return out;
}

// Members the document omits, such as the poster, count as left alone and not as cleared;
// otherwise this plan would hold updates.
TEST(CoursePlan, TheSameCoursePlansNothing) {
  auto plan = diffCourse(desired(kSame), platformCourse(), {});
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_TRUE(plan->operations.empty()) << plan->toJson().dump(2);
  EXPECT_TRUE(plan->unmentioned.empty());
  // Even an empty plan maps document paths to platform ids. The second chapter has index 1, so its
  // condition is 50 + 1.
  EXPECT_EQ(plan->knownIDs.at("chapters[1].scenarios[0].elements[0].tasks[0].conditions[0]"), 51);
}

TEST(CoursePlan, ShowsEachChangeWithOldAndNew) {
  // A record with its id keeps it through a rename.
  std::string text = kSame;
  // The 11 characters of "- name: one" are replaced, and the new second line is indented by six
  // spaces to line up with the key after the dash. With id 10 the chapter is recognised although
  // its name changed; without it, "uno" would match nothing by name.
  text.replace(text.find("- name: one"), 11, "- id: 10\n      name: uno");
  // The search finds the first score, the one under chapter "one", so the second chapter stays
  // equal and adds no operation.
  text.replace(text.find("score: 5"), 8, "score: 7.5");
  auto plan = diffCourse(desired(text), platformCourse(), {});
  ASSERT_TRUE(plan) << plan.error().text;
  EXPECT_EQ(summary(*plan), (std::vector<std::string>{"update chapter chapters[0]",
                                                      "update condition chapters[0].scenarios[0].elements[0].tasks[0].conditions[0]"}));
  EXPECT_EQ(plan->operations[0].detail["changes"]["name"], nlohmann::ordered_json::parse(R"({"old":"one","new":"uno"})"));
  EXPECT_EQ(plan->operations[1].detail["changes"]["score"], nlohmann::ordered_json::parse(R"({"old":5.0,"new":7.5})"));
}

TEST(CoursePlan, ReorderDropAndPrune) {
  // "two" first, "one" dropped, a new chapter last.
  const char* text = R"(
course:
  name: C
  chapters:
    - name: two
      scenarios: [{name: s, elements: [{type: training, name: lab, tasks: [{name: t, conditions: [{name: c, type: 0, score: 5}]}]}]}]
    - name: three
)";
  auto kept = diffCourse(desired(text), platformCourse(), {});
  ASSERT_TRUE(kept) << kept.error().text;
  // Without --prune the dropped chapter stays (after the document's) and is reported.
  EXPECT_EQ(summary(*kept), (std::vector<std::string>{"create chapter chapters[1]", "reorder chapter course"}));
  // The chapters the document names come first in its order, then the one it dropped: two, three,
  // one. The reorder follows the create, since the new chapter has to exist before it can be
  // placed.
  EXPECT_EQ(kept->operations[1].detail["order"]["new"], nlohmann::ordered_json::array({"two", "three", "one"}));
  ASSERT_EQ(kept->unmentioned.size(), 1u);
  EXPECT_EQ(kept->unmentioned[0].id, 10);

  auto pruned = diffCourse(desired(text), platformCourse(), {.prune = true});
  ASSERT_TRUE(pruned);
  // No reorder is needed here. Once "one" is deleted, "two" is the sole old chapter left and the
  // new "three" comes after it, which is already the wanted order.
  EXPECT_EQ(summary(*pruned), (std::vector<std::string>{"create chapter chapters[1]", "delete chapter 10"}));
}

TEST(CoursePlan, RefusesWhatThePlatformCannotDo) {
  std::string moved = kSame;
  // The new element lands ahead of the existing "lab". That order could be reached just by moving
  // elements, so the whole diff fails and no partial plan is returned.
  moved.insert(moved.find("            - {type: training"), "            - {type: creative, name: first}\n");
  auto before = diffCourse(desired(moved), platformCourse(), {});
  ASSERT_FALSE(before);
  EXPECT_NE(before.error().text.find("chapters[0].scenarios[0].elements: the platform cannot reorder elements"),
            std::string::npos)
      << before.error().text;

  std::string retyped = kSame;
  retyped.replace(retyped.find("type: training"), 14, "type: creative");
  // The tasks have to go along with the type: a creative element with tasks is refused by the
  // schema, and the text would then fail in desired before diffCourse could compare the types.
  retyped.replace(retyped.find(", tasks: [{name: t, conditions: [{name: c, type: 0, score: 5}]}]"),
                  std::string(", tasks: [{name: t, conditions: [{name: c, type: 0, score: 5}]}]").size(), "");
  auto typed = diffCourse(desired(retyped), platformCourse(), {});
  ASSERT_FALSE(typed);
  EXPECT_NE(typed.error().text.find("chapters[0].scenarios[0].elements[0].type: the element on the platform is a "
                                    "training element"),
            std::string::npos)
      << typed.error().text;

  // An id that the platform course lacks is an error and not a request to create, so a mistyped id
  // cannot turn into a new chapter.
  auto missing = diffCourse(desired("course: {name: C, chapters: [{name: x, id: 99}]}"), platformCourse(), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("chapters[0]: there is no chapter with id 99"), std::string::npos);
}

TEST(CoursePlan, AsNewCreatesEverythingInDependencyOrder) {
  auto plan = diffCourse(desired(kSame), std::nullopt, {.asNew = true});
  ASSERT_TRUE(plan);
  const auto ops = summary(*plan);
  // One course plus two branches of five records (chapter, scenario, element, task, condition)
  // makes 11. Parents come before their children because a child is created under a record that
  // has to exist by then.
  ASSERT_EQ(ops.size(), 11u);
  EXPECT_EQ(ops[0], "create course course");
  EXPECT_EQ(ops[1], "create chapter chapters[0]");
  EXPECT_EQ(ops[2], "create scenario chapters[0].scenarios[0]");
  EXPECT_EQ(ops[5], "create condition chapters[0].scenarios[0].elements[0].tasks[0].conditions[0]");
}

}  // namespace
}  // namespace vantorel::coursefile
