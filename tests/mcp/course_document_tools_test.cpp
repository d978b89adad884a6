// export, plan and apply as tools: the document as an object argument with
// the course document's schema, the annotations, and the document's local
// media confined to the allowed directories.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "command/root.hpp"
#include "coursefile/schema.hpp"
#include "mcp/extra_tools.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {
namespace {

class CourseDocumentTools : public ::testing::Test {
 protected:
  CourseDocumentTools() : root(command::rootCommand()), extras(extraTools()), tools(buildTools(root, extras)) {
    base = std::filesystem::temp_directory_path() / ("vantorel-mcp-doc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "allowed" / "media");
    std::filesystem::create_directories(base / "outside");
    std::ofstream(base / "allowed" / "media" / "a.pdf") << "pdf";
    std::ofstream(base / "outside" / "secret.pdf") << "s";
    allowed = std::filesystem::canonical(base / "allowed").string();
  }
  ~CourseDocumentTools() override { std::filesystem::remove_all(base); }

  const Tool& tool(const std::string& name) const {
    for (const auto& t : tools) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return tools.front();
  }

  static Json documentWith(const std::string& file) {
    return Json{{"course", Json{{"name", "c"},
                                {"chapters", Json::array({Json{
                                                 {"name", "ch"},
                                                 {"scenarios", Json::array({Json{
                                                                   {"name", "s"},
                                                                   {"elements", Json::array({Json{{"type", "learn_material"},
                                                                                                  {"name", "e"},
                                                                                                  {"file", file}}})}}})}}})}}}};
  }

  command::CommandSpec root;
  std::vector<ExtraTool> extras;
  std::vector<Tool> tools;
  std::filesystem::path base;
  std::string allowed;
};

TEST_F(CourseDocumentTools, ListedWithTheDocumentSchemaAndTruthfulHints) {
  Json documentSchema = coursefile::documentJsonSchema();
  for (const char* name : {"course_plan", "course_apply"}) {
    SCOPED_TRACE(name);
    const Json& input = tool(name).definition["inputSchema"];
    EXPECT_EQ(input["required"], Json::array({"document"}));
    EXPECT_EQ(input["properties"]["document"]["properties"], documentSchema["properties"]);
    // References inside the document schema resolve against the input schema.
    EXPECT_EQ(input["$defs"], documentSchema["$defs"]);
    EXPECT_FALSE(input["properties"].contains("file"));
    EXPECT_EQ(input["properties"]["prune"]["type"], "boolean");
    EXPECT_EQ(input["properties"]["as_new"]["type"], "boolean");
  }
  const Json& exportInput = tool("course_export").definition["inputSchema"];
  EXPECT_EQ(exportInput["required"], Json::array({"course_id"}));
  EXPECT_FALSE(exportInput["properties"].contains("output"));
  EXPECT_FALSE(exportInput["properties"].contains("schema"));

  struct Case {
    const char* name;
    bool readOnly, destructive, idempotent;
  };
  for (const Case& c : {Case{"course_export", true, false, true}, Case{"course_plan", true, false, true},
                        Case{"course_apply", false, true, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool(c.name).definition["annotations"], (Json{{"readOnlyHint", c.readOnly},
                                                            {"destructiveHint", c.destructive},
                                                            {"idempotentHint", c.idempotent},
                                                            {"openWorldHint", false}}));
  }
}

TEST_F(CourseDocumentTools, ArgumentsBecomeTheCommandLineAndStandardInput) {
  LocalFiles files({allowed}, "");
  auto argv = buildArgv(tool("course_export"), Json{{"course_id", 7}}, files);
  ASSERT_TRUE(argv) << argv.error().text;
  EXPECT_EQ(*argv, (std::vector<std::string>{"export", "7"}));
  EXPECT_FALSE(buildArgv(tool("course_export"), Json{{"course_id", 7}, {"output", "x.yaml"}}, files));

  const Json args{{"document", documentWith("media/a.pdf")}, {"prune", true}};
  argv = buildArgv(tool("course_apply"), args, files);
  ASSERT_TRUE(argv) << argv.error().text;
  EXPECT_EQ(*argv, (std::vector<std::string>{"apply", "--prune=true", "--file=-"}));
  EXPECT_TRUE(namesLocalFile(tool("course_apply"), args));
  // Relative media paths are resolved in the allowed directory.
  auto input = documentInput(tool("course_apply"), args, files);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(Json::parse(*input), documentWith(allowed + "/media/a.pdf"));

  auto missing = buildArgv(tool("course_plan"), Json::object(), files);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "missing required argument \"document\"");
  EXPECT_FALSE(buildArgv(tool("course_plan"), Json{{"document", "course: {}"}}, files));
}

TEST_F(CourseDocumentTools, MediaOutsideTheAllowedDirectoriesIsRefusedNamingItsPlace) {
  LocalFiles files({allowed}, "");
  const std::string place = "document.course.chapters[0].scenarios[0].elements[0].file";
  for (const std::string& path : {(base / "outside" / "secret.pdf").string(), std::string("../outside/secret.pdf")}) {
    SCOPED_TRACE(path);
    auto input = documentInput(tool("course_plan"), Json{{"document", documentWith(path)}}, files);
    ASSERT_FALSE(input);
    EXPECT_NE(input.error().text.find("argument \"" + place + "\""), std::string::npos) << input.error().text;
    EXPECT_NE(input.error().text.find("outside the allowed directories"), std::string::npos) << input.error().text;
  }
  LocalFiles none({}, "");
  EXPECT_FALSE(documentInput(tool("course_plan"), Json{{"document", documentWith("media/a.pdf")}}, none));
  // A document without local media needs no directory at all.
  auto plain = documentInput(tool("course_plan"), Json{{"document", Json{{"course", Json{{"name", "c"}}}}}}, none);
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_FALSE(namesLocalFile(tool("course_plan"), Json{{"document", Json{{"course", Json{{"name", "c"}}}}}}));
}

}  // namespace
}  // namespace vantorel::mcp
