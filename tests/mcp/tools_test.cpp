// Tools generated from the whole command tree: one per leaf, named and typed
// from the leaf's data, and argument vectors the command line parser takes.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "command/root.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {
namespace {

using command::CommandSpec;
using command::FlagType;

void leaves(const CommandSpec& node, std::vector<std::string>& path,
            std::vector<std::pair<std::vector<std::string>, const CommandSpec*>>& out) {
  for (const auto& child : node.children) {
    path.push_back(child.name);
    if (child.children.empty()) out.emplace_back(path, &child);
    leaves(child, path, out);
    path.pop_back();
  }
}

class Tools : public ::testing::Test {
 protected:
  Tools() : root(command::rootCommand()), tools(buildTools(root)) {}

  const Tool& tool(const std::string& name) const {
    for (const auto& t : tools) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return tools.front();
  }

  CommandSpec root;
  std::vector<Tool> tools;
};

TEST_F(Tools, EveryLeafIsOneToolWithAValidUniqueName) {
  std::vector<std::string> path;
  std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> expected;
  leaves(root, path, expected);
  ASSERT_EQ(expected.size(), 95u);
  ASSERT_EQ(tools.size(), expected.size());

  const std::regex valid("^[A-Za-z0-9_]{1,64}$");
  std::set<std::string> names;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    EXPECT_EQ(t.path, expected[i].first);
    EXPECT_EQ(t.def, expected[i].second);
    EXPECT_TRUE(std::regex_match(t.name, valid)) << t.name;
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate " << t.name;
    EXPECT_EQ(t.definition["name"], t.name);
    EXPECT_TRUE(t.definition["description"].get<std::string>().starts_with(t.def->usage + "\n\n用法: vantorel-cli "))
        << t.name;
  }
  EXPECT_TRUE(names.contains("course_get"));
  EXPECT_TRUE(names.contains("resource_course_create"));
  EXPECT_TRUE(names.contains("image_build_start"));
  EXPECT_TRUE(names.contains("playground_detect_wait"));
}

TEST_F(Tools, SchemasFollowTheFlagsAndArguments) {
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    const Json& schema = t.definition["inputSchema"];
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    const Json& properties = schema["properties"];
    // The global credential flags stay with the server's environment;
    // only auth login has flags of that name of its own.
    if (t.name != "auth_login") {
      EXPECT_FALSE(properties.contains("jwt_token"));
      EXPECT_FALSE(properties.contains("tenant_uuid"));
    }

    std::set<std::string> required;
    if (schema.contains("required")) {
      for (const auto& r : schema["required"]) required.insert(r.get<std::string>());
    }
    std::set<std::string> expectedRequired;
    for (const auto& p : t.positionals) expectedRequired.insert(p.name);
    ASSERT_EQ(properties.size(), t.positionals.size() + t.def->flags.size());
    for (const auto& flag : t.def->flags) {
      const std::string name = propertyName(flag.name);
      ASSERT_TRUE(properties.contains(name)) << name;
      if (flag.required) expectedRequired.insert(name);
      const Json& p = properties[name];
      EXPECT_EQ(p["description"], flag.usage);
      switch (flag.type) {
        case FlagType::String:
          EXPECT_EQ(p["type"], "string");
          break;
        case FlagType::Int:
        case FlagType::Int64:
          EXPECT_EQ(p["type"], "integer");
          EXPECT_TRUE(p["default"].is_number_integer());
          break;
        case FlagType::Float:
          EXPECT_EQ(p["type"], "number");
          break;
        case FlagType::Bool:
          EXPECT_EQ(p["type"], "boolean");
          EXPECT_EQ(p["default"], flag.defaultValue == "true");
          break;
        case FlagType::IntList:
          EXPECT_EQ(p["type"], "array");
          EXPECT_EQ(p["items"]["type"], "integer");
          break;
        case FlagType::StringList:
          EXPECT_EQ(p["type"], "array");
          EXPECT_EQ(p["items"]["type"], "string");
          break;
      }
    }
    EXPECT_EQ(required, expectedRequired);
  }

  const Json& get = tool("course_get").definition["inputSchema"];
  EXPECT_EQ(get["properties"]["course_id"]["type"], "integer");
  EXPECT_EQ(get["required"], Json::array({"course_id"}));
  const Json& list = tool("course_list").definition["inputSchema"]["properties"];
  const Json creatorIds = Json::parse(
      R"j({"type":"array","items":{"type":"integer"},"description":"按创建者 ID 过滤，可多个 (e.g. --creator-ids 1 --creator-ids 2)"})j");
  EXPECT_EQ(list["creator_ids"], creatorIds);
  EXPECT_EQ(list["page_size"]["default"], 20);
  EXPECT_EQ(tool("asset_convert_file").definition["inputSchema"]["properties"]["url"]["type"], "string");
}

TEST_F(Tools, HintsFollowWhatTheCommandDoes) {
  struct Case {
    const char* name;
    bool readOnly, destructive, idempotent;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"course_get", true, false, true},
           {"course_list", true, false, true},
           {"course_author_list", true, false, true},
           {"tenant_detail", true, false, true},
           {"auth_status", true, false, true},
           {"scenario_lock_status", true, false, true},
           {"asset_get_office_conversion_task", true, false, true},
           {"asset_create_office_conversion_task", false, false, false},
           {"course_create", false, false, false},
           {"course_update", false, false, true},
           {"course_delete", false, true, true},
           {"region_resource_destroy", false, true, true},
           {"region_resource_stop", false, true, true},
           {"course_publish", false, false, false},
           {"image_flavors", true, false, true},
           {"playground_detect_submitlog", true, false, true},
           {"playground_detect_wait", false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    const Tool& t = tool(c.name);
    EXPECT_EQ(t.hints.readOnly, c.readOnly);
    EXPECT_EQ(t.hints.destructive, c.destructive);
    EXPECT_EQ(t.hints.idempotent, c.idempotent);
    EXPECT_EQ(t.definition["annotations"],
              (Json{{"readOnlyHint", c.readOnly}, {"destructiveHint", c.destructive}, {"idempotentHint", c.idempotent}}));
  }
}

TEST_F(Tools, ArgumentsBecomeOneWordPerValue) {
  struct Case {
    const char* tool;
    const char* arguments;
    std::vector<std::string> argv;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"course_get", R"({"course_id":5})", {"course", "get", "5"}},
           {"course_get", R"({"course_id":5.0})", {"course", "get", "5"}},
           {"course_list", "{}", {"course", "list"}},
           {"course_list", "null", {"course", "list"}},
           {"course_list", R"({"creator_ids":[1,2],"name":"-x y","page":3})",
            {"course", "list", "--page=3", "--name=-x y", "--creator-ids=1", "--creator-ids=2"}},
           {"course_list", R"({"name":""})", {"course", "list", "--name="}},
           {"asset_convert_file", R"({"url":"a -b.pdf"})", {"asset", "convert-file", "a -b.pdf"}},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto argv = buildArgv(tool(c.tool), Json::parse(c.arguments));
    ASSERT_TRUE(argv) << argv.error().text;
    EXPECT_EQ(*argv, c.argv);
  }
}

TEST_F(Tools, ArgumentsOutsideTheSchemaAreRefusedWithTheReason) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"course_get", "{}", R"(missing required argument "course_id")"},
           {"course_get", R"({"course_id":"5"})", R"(argument "course_id" must be an integer, got string)"},
           {"course_get", R"({"course_id":1.5})", R"(argument "course_id" must be an integer, got number)"},
           {"course_get", R"({"course_id":5,"jwt_token":"t"})", R"(unknown argument "jwt_token")"},
           {"course_list", R"({"creator_ids":3})", R"(argument "creator_ids" must be an array, got integer)"},
           {"course_list", R"({"creator_ids":["a"]})", R"(argument "creator_ids[]" must be an integer, got string)"},
           {"course_list", R"({"name":7})", R"(argument "name" must be a string, got integer)"},
           {"course_list", R"({"page":18446744073709551615})", R"(argument "page" is out of range)"},
           {"course_list", "[]", "arguments must be an object"},
           {"course_get", R"({"course_id":-5})", R"(argument "course_id" must not begin with "-")"},
           {"asset_convert_file", R"({"url":"--jwt-token=x"})", R"(argument "url" must not begin with "-")"},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto argv = buildArgv(tool(c.tool), Json::parse(c.arguments));
    ASSERT_FALSE(argv);
    EXPECT_EQ(argv.error().text, c.error);
  }
}

TEST(ToolPositionals, NamesAndTypesComeFromTheUsage) {
  auto args = parsePositionals("<course_id> <url> <element-id>");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].name, "course_id");
  EXPECT_TRUE(args[0].integer);
  EXPECT_EQ(args[1].name, "url");
  EXPECT_FALSE(args[1].integer);
  EXPECT_EQ(args[2].name, "element_id");
  EXPECT_TRUE(args[2].integer);
  EXPECT_TRUE(parsePositionals("").empty());
}

}  // namespace
}  // namespace vantorel::mcp
