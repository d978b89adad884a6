// Tools generated from the whole command tree: one per leaf, named and typed
// from the leaf's data, and argument vectors the command line parser takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "command/root.hpp"
#include "mcp/extra_tools.hpp"
#include "mcp/tools.hpp"

namespace vantorel::mcp {
namespace {

using command::CommandSpec;
using command::FlagType;

// Walks the tree depth first. One shared path is pushed before each child and popped after it, so
// it has its old value again on return. Each entry in out holds a copy of the path but only a
// pointer to the node, so the tree must outlive out. The node passed in first is never recorded
// itself.
void leaves(const CommandSpec& node, std::vector<std::string>& path,
            std::vector<std::pair<std::vector<std::string>, const CommandSpec*>>& out) {
  for (const auto& child : node.children) {
    path.push_back(child.name);
    // A leaf is recorded at its own place in the walk, and the recursive call below then finds no
    // children to loop over. This order matters, because the first test compares the result with
    // the tool list index by index.
    if (child.children.empty()) out.emplace_back(path, &child);
    leaves(child, path, out);
    path.pop_back();
  }
}

// Fixture holding one command tree and the tools built from it. The tests read both and change
// neither.
class Tools : public ::testing::Test {
 protected:
  Tools() : root(command::rootCommand()), tools(buildTools(root)) {}

  // Linear search by tool name. A miss is recorded as a failure without stopping the test, and the
  // first tool is returned so that the reference stays valid. Later failures in the same test may
  // then be about that wrong tool, so read the "no tool" message first.
  const Tool& tool(const std::string& name) const {
    for (const auto& t : tools) {
      if (t.name == name) return t;
    }
    ADD_FAILURE() << "no tool " << name;
    return tools.front();
  }

  // Must stay declared before tools. Members are built in this order and destroyed in reverse, and
  // the def pointer in each tool refers to a node of this tree.
  CommandSpec root;
  std::vector<Tool> tools;
  // Has no allowed directory, so an argument that names a local file is refused when the argument
  // vector is built with it.
  LocalFiles noFiles{{}, ""};
};

TEST_F(Tools, EveryLeafIsOneToolWithAValidUniqueName) {
  std::vector<std::string> path;
  std::vector<std::pair<std::vector<std::string>, const CommandSpec*>> expected;
  leaves(root, path, expected);
  // Both counts are fixed by hand: 95 leaves, less the two credential commands, give 93 tools. A
  // new leaf command means changing both numbers.
  ASSERT_EQ(expected.size(), 95u);
  // The credential commands are not offered (the token would pass through
  // the model, the child's argument vector and ps).
  std::erase_if(expected, [](const auto& leaf) {
    return leaf.first == std::vector<std::string>{"auth", "login"} ||
           leaf.first == std::vector<std::string>{"auth", "logout"};
  });
  ASSERT_EQ(tools.size(), 93u);
  // Fatal on purpose, because the loop below indexes expected with positions taken from tools.
  // Erasing the two leaves kept the order of the rest, so equal positions mean the same command.
  ASSERT_EQ(tools.size(), expected.size());

  // Hyphens are not in the set, so a command word has to lose them on the way to a name: the path
  // asset convert-file becomes asset_convert_file.
  const std::regex valid("^[A-Za-z0-9_]{1,64}$");
  std::set<std::string> names;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    EXPECT_EQ(t.path, expected[i].first);
    // Compares addresses, not contents: the tool must point at the node in the fixture's own tree,
    // not at a copy of it.
    EXPECT_EQ(t.def, expected[i].second);
    EXPECT_TRUE(std::regex_match(t.name, valid)) << t.name;
    // With hyphens turned into underscores, two different paths could meet in one name, as "a-b c"
    // and "a b-c" would in a_b_c. The insertion then reports false.
    EXPECT_TRUE(names.insert(t.name).second) << "duplicate " << t.name;
    EXPECT_EQ(t.definition["name"], t.name);
    EXPECT_TRUE(t.definition["description"].get<std::string>().starts_with(t.def->usage)) << t.name;
  }
  EXPECT_TRUE(names.contains("course_get"));
  EXPECT_TRUE(names.contains("resource_course_create"));
  EXPECT_TRUE(names.contains("image_build_start"));
  EXPECT_TRUE(names.contains("playground_detect_wait"));
  EXPECT_TRUE(names.contains("auth_status"));
  EXPECT_FALSE(names.contains("auth_login"));
  EXPECT_FALSE(names.contains("auth_logout"));
}

// Checks first, for each offered tool, that the schema and the command's flags agree, then pins a
// few schemas by hand so that a mistake shared by both sides of the general check still shows.
TEST_F(Tools, SchemasFollowTheFlagsAndArguments) {
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    const Json& schema = t.definition["inputSchema"];
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(schema["type"], "object");
    // The schema side of a rule that buildArgv keeps as well: a property the tool does not know is
    // an error and is not dropped silently.
    EXPECT_EQ(schema["additionalProperties"], false);
    const Json& properties = schema["properties"];
    // The global credential flags stay with the server's environment;
    // only auth login has flags of that name of its own.
    if (t.name != "auth_login") {
      EXPECT_FALSE(properties.contains("jwt_token"));
      EXPECT_FALSE(properties.contains("tenant_uuid"));
    }

    std::set<std::string> required;
    // The key may be missing when nothing is required. The set then stays empty and still has to
    // match the expected one below.
    if (schema.contains("required")) {
      for (const auto& r : schema["required"]) required.insert(r.get<std::string>());
    }
    std::set<std::string> expectedRequired;
    // A positional has no optional form here, so its name is expected among the required
    // properties without a further condition.
    for (const auto& p : t.positionals) expectedRequired.insert(p.name);
    // Exact count, so nothing extra can slip in. It also catches a flag and a positional that end
    // up with the same property name, since the two would share one entry and leave the count one
    // short.
    ASSERT_EQ(properties.size(), t.positionals.size() + t.def->flags.size());
    for (const auto& flag : t.def->flags) {
      // Flags are spelled for the command line and properties for JSON: creator-ids becomes
      // creator_ids.
      const std::string name = propertyName(flag.name);
      ASSERT_TRUE(properties.contains(name)) << name;
      if (flag.required) expectedRequired.insert(name);
      const Json& p = properties[name];
      EXPECT_TRUE(p["description"].is_string()) << name;
      // A default only where sending it equals leaving the property out:
      // never on a required property, never a zero that a command would
      // send as "set to zero".
      if (p.contains("default")) {
        EXPECT_FALSE(flag.required) << name;
        EXPECT_NE(p["default"], 0) << name;
        EXPECT_NE(p["default"], false) << name;
        EXPECT_NE(p["default"], "") << name;
      }
      // The type is read as a JSON value and not as a string because it may be missing, as for
      // content_json, or be a list of types, as for pay_type. A list flag sends one word per item,
      // so an empty list would leave a required flag out of the command line.
      if (flag.required && p.value("type", Json()) == "array") {
        EXPECT_EQ(p["minItems"], 1) << name;
      }
      const auto& property = *std::find_if(t.properties.begin(), t.properties.end(),
                                           [&](const Property& q) { return q.name == name; });
      // Only plain values publish the type of their flag. Other forms differ by design: a comma
      // list is published as an array yet sent as one word, such as --ids=3,1,2, and a JSON
      // document is published through anyOf without a type.
      if (property.form != ValueForm::Plain) continue;
      // There is no default branch, so a new FlagType needs a case of its own here or its
      // published type goes unchecked.
      switch (flag.type) {
        case FlagType::String:
          EXPECT_EQ(p["type"], "string");
          break;
        // Both widths share the one integer type of JSON Schema. A number too large for the
        // command is refused later, when the argument vector is built.
        case FlagType::Int:
        case FlagType::Int64:
          EXPECT_EQ(p["type"], "integer");
          break;
        case FlagType::Float:
          EXPECT_EQ(p["type"], "number");
          break;
        case FlagType::Bool:
          EXPECT_EQ(p["type"], "boolean");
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
    // Compared as whole sets, so a property wrongly marked required fails just as a forgotten one
    // does.
    EXPECT_EQ(required, expectedRequired);
  }

  const Json& get = tool("course_get").definition["inputSchema"];
  EXPECT_EQ(get["properties"]["course_id"]["type"], "integer");
  EXPECT_EQ(get["required"], Json::array({"course_id"}));
  const Json& list = tool("course_list").definition["inputSchema"]["properties"];
  EXPECT_EQ(list["creator_ids"]["type"], "array");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // Equality of the whole object also means the item schema carries nothing besides its type.
  EXPECT_EQ(list["creator_ids"]["items"], (Json{{"type", "integer"}}));
  EXPECT_EQ(list["page_size"]["default"], 20);
  EXPECT_EQ(list["type"]["enum"], Json::array({0, 1}));
  // Zero is one of the allowed values, so a default of 0 would make an omitted type look like a
  // choice.
  EXPECT_FALSE(list["type"].contains("default"));
  EXPECT_EQ(tool("asset_convert_file").definition["inputSchema"]["properties"]["url"]["type"], "string");

  // Update tools leave out what is not given: no zero defaults to fill in.
  for (const char* name : {"course_update", "scenario_update", "task_condition_update", "element_update"}) {
    for (const auto& [key, p] : tool(name).definition["inputSchema"]["properties"].items()) {
      EXPECT_FALSE(p.contains("default")) << name << " " << key;
    }
  }
}

TEST_F(Tools, SchemasSayWhatIsAllowed) {
  // Returns a copy of the properties, not a reference. Indexing a missing name in that copy yields
  // null, so a renamed property shows up as a failed comparison.
  auto props = [&](const char* name) { return tool(name).definition["inputSchema"]["properties"]; };
  EXPECT_EQ(props("element_init")["type"]["enum"],
            Json::parse(R"(["training","test_paper","full_slide","learn_material","video","creative"])"));
  EXPECT_EQ(props("resource_course_create")["identifier"]["enum"], Json::parse(R"(["container","vm","YonBIP"])"));
  EXPECT_EQ(props("resource_course_create")["connections"]["type"], "array");
  EXPECT_EQ(props("chapter_reorder")["ids"]["items"]["type"], "integer");
  EXPECT_EQ(props("task_condition_create")["type"]["enum"], Json::array({0, 1}));
  EXPECT_EQ(props("resource_element_create")["label"]["minItems"], 1);
  // Two types are accepted, so a client may send the number 0 or the text "0". The number ends up
  // as --pay-type=0.
  EXPECT_EQ(props("playground_deduction_cert")["pay_type"]["type"], Json::array({"string", "integer"}));
  // JSON documents: the value itself or its text.
  const Json content = props("region_resource_create")["content_json"];
  EXPECT_FALSE(content.contains("type"));
  // The object form comes first among the alternatives, and the checks here rely on that position.
  // A type beside anyOf would apply together with it and shut out the text form.
  EXPECT_EQ(content["anyOf"][0]["type"], "object");
  EXPECT_EQ(props("element_update")["content"]["anyOf"][0]["properties"].contains("knowledge"), true);
  // Either-or arguments.
  EXPECT_EQ(tool("region_resource_create").definition["inputSchema"]["oneOf"],
            Json::parse(R"([{"required":["content_json"]},{"required":["content_base64"]}])"));
  // With oneOf exactly one branch may match, so giving both alternatives fails just as giving
  // neither does. The anyOf of element_update is looser: one match is enough and several are
  // allowed.
  EXPECT_TRUE(tool("element_create_or_update_learn_material").definition["inputSchema"].contains("oneOf"));
  EXPECT_TRUE(tool("playground_payload").definition["inputSchema"].contains("oneOf"));
  EXPECT_TRUE(tool("element_update").definition["inputSchema"].contains("anyOf"));
}

// The rule tables refer to tools and properties by name in plain strings, which the compiler
// cannot check. Renaming a command or a flag without updating the tables fails here.
TEST_F(Tools, SchemaRulesNameRealToolsAndProperties) {
  // Splits at single spaces. The last word has no space after it, so it is added after the loop:
  // "a b" gives a at the space and b at the end. A doubled or trailing space gives an empty word,
  // which the lookup then reports as an unknown tool.
  auto words = [](std::string_view list) {
    std::vector<std::string> out;
    std::string word;
    for (char c : list) {
      if (c == ' ') {
        out.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    out.push_back(word);
    return out;
  };
  for (const auto& rule : propertyRules()) {
    for (const auto& name : words(rule.tools)) {
      SCOPED_TRACE(name + "." + std::string(rule.property));
      const Tool& t = tool(name);
      EXPECT_TRUE(t.definition["inputSchema"]["properties"].contains(std::string(rule.property)));
    }
  }
  for (const auto& rule : toolRules()) {
    for (const auto& name : words(rule.tools)) {
      SCOPED_TRACE(name);
      const Json schema = tool(name).definition["inputSchema"];
      for (const char* key : {"oneOf", "anyOf"}) {
        if (!schema.contains(key)) continue;
        for (const auto& branch : schema[key]) {
          // A branch may restrict something other than required names, so a missing list counts as
          // empty.
          for (const auto& required : branch.value("required", Json::array())) {
            EXPECT_TRUE(schema["properties"].contains(required.get<std::string>())) << required;
          }
        }
      }
    }
  }
}

TEST_F(Tools, DescriptionsAreWrittenForAModel) {
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.name);
    // What it does, what it returns, where its inputs come from.
    EXPECT_GT(t.def->notes.summary.size(), 20u);
    // The summary has to appear whole but may stand anywhere, since the description begins with
    // the usage line.
    EXPECT_NE(t.definition["description"].get<std::string>().find(std::string(t.def->notes.summary)),
              std::string::npos);
    for (const auto& arg : t.positionals) {
      const std::string text = t.definition["inputSchema"]["properties"][arg.name]["description"];
      // An angle bracket would mean that a placeholder of the usage line, such as <course_id>, had
      // been copied into the text.
      EXPECT_EQ(text.find("<"), std::string::npos) << arg.name;
      EXPECT_TRUE(std::any_of(t.def->notes.arguments.begin(), t.def->notes.arguments.end(),
                              [&](const command::ArgumentNote& n) { return n.name == arg.name; }))
          << "no note for " << arg.name;
    }
    // Every note names a real argument or flag.
    for (const auto& note : t.def->notes.arguments) {
      // Positional names are already in property form, with underscores, while flag names keep
      // their command line spelling. A note has to use the spelling of the kind it describes or it
      // will not be matched.
      const bool known =
          std::any_of(t.positionals.begin(), t.positionals.end(), [&](const auto& p) { return p.name == note.name; }) ||
          std::any_of(t.def->flags.begin(), t.def->flags.end(), [&](const auto& f) { return f.name == note.name; });
      // Shared argument lists may name flags other leaves of the family have.
      if (!known) continue;
      const std::string property = propertyName(std::string(note.name));
      // Containment and not equality, so the description may add more around the text of the note.
      EXPECT_NE(t.definition["inputSchema"]["properties"][property]["description"].get<std::string>().find(
                    std::string(note.text)),
                std::string::npos)
          << property << ": " << t.definition["inputSchema"]["properties"][property]["description"];
    }
  }
  // The IDs' descriptions say where they come from.
  EXPECT_NE(tool("playground_init").definition["inputSchema"]["properties"]["business_id"]["description"]
                .get<std::string>()
                .find("scenario_preview"),
            std::string::npos);
}

// Checks the table of facts in both directions: each offered tool has a row, and each row belongs
// to an offered tool and is the only one for it.
TEST_F(Tools, EveryToolHasOneRowOfFacts) {
  std::set<std::string> offered;
  const std::vector<ExtraTool> extras = extraTools();
  // Built again together with the extra tools, which the fixture's list lacks. Without them their
  // rows would be reported as belonging to no tool.
  for (const Tool& t : buildTools(root, extras)) {
    offered.insert(t.name);
    EXPECT_TRUE(factsFor(t.name)) << "no facts for " << t.name;
  }
  std::set<std::string> rows;
  for (const auto& facts : toolFacts()) {
    EXPECT_TRUE(rows.insert(std::string(facts.tool)).second) << "two rows for " << facts.tool;
    EXPECT_TRUE(offered.contains(std::string(facts.tool))) << "row for no tool: " << facts.tool;
    EXPECT_FALSE(facts.endpoints.empty()) << facts.tool;
    // What reads is repeatable; what destroys is not also read-only.
    if (facts.effect == Effect::Reads) {
      // The reverse does not hold: course_update and course_delete can be repeated too, yet they
      // change things.
      EXPECT_TRUE(facts.idempotent) << facts.tool;
    }
  }
}

// The rows include pairs whose names suggest the same behaviour but whose hints differ, such as
// image_build_wait, which is read-only, and playground_detect_wait, which is not.
TEST_F(Tools, HintsTellTheTruth) {
  struct Case {
    const char* name;
    bool readOnly, destructive, idempotent, openWorld;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"course_get", true, false, true, false},
           {"auth_status", true, false, true, false},
           {"asset_get_office_conversion_task", true, false, true, false},
           {"asset_create_office_conversion_task", false, false, false, false},
           {"course_create", false, false, false, false},
           {"course_update", false, false, true, false},
           {"course_delete", false, true, true, false},
           {"course_publish", false, false, false, false},
           // Reads by its verb, but every call creates a classroom.
           {"scenario_preview", false, false, false, false},
           // Mints an upload grant.
           {"s3_get_put_url", false, false, false, false},
           {"image_build_wait", true, false, true, true},
           {"image_build_status", true, false, true, true},
           {"region_resource_network", true, false, true, true},
           {"region_resource_destroy", false, true, true, true},
           {"playground_save_image_list", true, false, true, true},
           {"playground_detect_wait", false, false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    const Tool& t = tool(c.name);
    // Compares the whole object, so the four hints must be written out even when false. A client
    // fills in a missing hint with the protocol's default, and that default is true for
    // destructive and open world.
    EXPECT_EQ(t.definition["annotations"], (Json{{"readOnlyHint", c.readOnly},
                                                 {"destructiveHint", c.destructive},
                                                 {"idempotentHint", c.idempotent},
                                                 {"openWorldHint", c.openWorld}}));
  }
  // Open world exactly where an address comes from the arguments.
  for (const Tool& t : tools) {
    const Json& properties = t.definition["inputSchema"]["properties"];
    const bool address = properties.contains("base_url") || properties.contains("region_url") ||
                         properties.contains("save_image_list_url");
    // Holds in both directions. A new flag that takes an address under another name has to be
    // added to the condition above.
    EXPECT_EQ(t.hints.openWorld, address) << t.name;
  }
  // A tool without a row gets the cautious answer and is treated as destructive.
  EXPECT_TRUE(hintsFor("not_in_the_table").destructive);
}

// Covers the way from JSON to the child's argument vector. A flag and its value share one word, so
// spaces need no quoting and a value like "-x y" cannot be read as a flag.
TEST_F(Tools, ArgumentsBecomeOneWordPerValue) {
  struct Case {
    const char* tool;
    const char* arguments;
    std::vector<std::string> argv;
  };
  // Words follow the tool's own flag order, not the order of the arguments: creator_ids, name,
  // page come out as page, name, creator-ids. Defaults are not filled in, so {} gives just the
  // path although page_size publishes 20. An empty name is still sent, because given and left out
  // are different. 5.0 counts as the integer 5.
  for (const Case& c : std::initializer_list<Case>{
           {"course_get", R"({"course_id":5})", {"course", "get", "5"}},
           {"course_get", R"({"course_id":5.0})", {"course", "get", "5"}},
           {"course_list", "{}", {"course", "list"}},
           {"course_list", "null", {"course", "list"}},
           {"course_list", R"({"creator_ids":[1,2],"name":"-x y","page":3})",
            {"course", "list", "--page=3", "--name=-x y", "--creator-ids=1", "--creator-ids=2"}},
           {"course_list", R"({"name":""})", {"course", "list", "--name="}},
           {"asset_convert_file", R"({"url":"a -b.pdf"})", {"asset", "convert-file", "a -b.pdf"}},
           // Comma lists travel as arrays and are joined here.
           {"chapter_reorder", R"({"course_id":1,"ids":[3,1,2]})", {"chapter", "reorder", "1", "--ids=3,1,2"}},
           {"resource_course_create",
            R"({"course_id":1,"name":"n","image_name":"i","image_tag":"t","connections":["ssh","vnc"],"identifier":"vm","cpu":0.5,"memory":512})",
            {"resource", "course", "create", "1", "--name=n", "--image-name=i", "--image-tag=t", "--connections=ssh,vnc",
             "--identifier=vm", "--cpu=0.5", "--memory=512"}},
           // JSON documents: the value is serialised; text passes unchanged.
           {"task_condition_update",
            R"({"element_id":1,"task_id":2,"condition_id":3,"script":{"b":[1,"x"],"a":null}})",
            {"task", "condition", "update", "--element-id=1", "--task-id=2", "--condition-id=3",
             R"(--script={"b":[1,"x"],"a":null})"}},
           {"element_init", R"({"scenario_id":1,"type":"training","name":"n","content":"{\"x\":1}"})",
            {"element", "init", "--scenario-id=1", "--type=training", "--name=n", R"(--content={"x":1})"}},
           // Identifier-like text takes integers too.
           {"asset_get_office_conversion_task", R"({"task_id":77})",
            {"asset", "get-office-conversion-task", "--task-id=77"}},
           {"playground_deduction_cert", R"({"content_resource_id":1,"business_id":2,"pay_type":0})",
            {"playground", "deduction", "cert", "--content-resource-id=1", "--business-id=2", "--pay-type=0"}},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto argv = buildArgv(tool(c.tool), Json::parse(c.arguments), noFiles);
    // Fatal, because the vector may only be read when the call succeeded.
    ASSERT_TRUE(argv) << argv.error().text;
    EXPECT_EQ(*argv, c.argv);
  }
}

// The messages are compared in full. A name with [] after it, such as "label[]", points at an item
// of the list, while the bare name points at the list itself.
TEST_F(Tools, ArgumentsOutsideTheSchemaAreRefusedWithTheReason) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* error;
  };
  // Positionals have no --name= in front, so a leading "-" would make the parser take them for
  // flags; hence -5 is refused here while a flag value may start that way. The page number is
  // 2^64-1, which fits only an unsigned 64-bit integer and would turn into -1 if converted to a
  // signed one. An item "1,2" would become two once joined with commas.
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
           // A command line cannot carry a NUL: refused, never cut.
           {"course_list", R"({"name":"a\u0000b"})",
            R"(argument "name" contains a NUL character, which a command line cannot carry)"},
           {"resource_element_create", R"({"course_id":1,"element_id":2,"label":["a\u0000"]})",
            R"(argument "label[]" contains a NUL character, which a command line cannot carry)"},
           {"resource_element_create", R"({"course_id":1,"element_id":2,"label":[]})",
            R"(argument "label" needs at least one item)"},
           {"chapter_reorder", R"({"course_id":1,"ids":["1,2"]})", R"(argument "ids[]" must be an integer, got string)"},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto argv = buildArgv(tool(c.tool), Json::parse(c.arguments), noFiles);
    ASSERT_FALSE(argv);
    EXPECT_EQ(argv.error().text, c.error);
  }
}

// Adds a small directory tree on disk: an allowed directory, a file outside it, a credentials
// directory, and a link that leads from the allowed directory to the outside file.
class LocalFileArguments : public Tools {
 protected:
  LocalFileArguments() {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the name, which works because the destructor removes the tree after each of
    // them.
    base = std::filesystem::temp_directory_path() / ("vantorel-mcp-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "allowed" / "sub");
    std::filesystem::create_directories(base / "outside");
    std::filesystem::create_directories(base / "config" / "vantorel");
    std::ofstream(base / "allowed" / "Dockerfile") << "FROM x\n";
    std::ofstream(base / "allowed" / "sub" / "a.txt") << "a";
    std::ofstream(base / "outside" / "secret") << "s";
    std::ofstream(base / "config" / "vantorel" / "config.json") << "{}";
    // By its spelling this path lies below the allowed directory, but it resolves to the file
    // outside. It shows that the check looks at the resolved path.
    std::filesystem::create_symlink(base / "outside" / "secret", base / "allowed" / "link");
    // Resolved only after the directories exist, as canonical requires. The temporary directory
    // may itself be reached through a link, and the expected argument vectors contain resolved
    // paths.
    allowed = std::filesystem::canonical(base / "allowed").string();
  }
  ~LocalFileArguments() override { std::filesystem::remove_all(base); }

  // The file policy lives only for the duration of the call. The result holds its own strings, so
  // it can be used afterwards.
  Result<std::vector<std::string>> call(const char* name, const Json& arguments) {
    LocalFiles files({allowed}, std::filesystem::canonical(base / "config" / "vantorel").string());
    return buildArgv(tool(name), arguments, files);
  }

  std::filesystem::path base;
  std::string allowed;
};

TEST_F(LocalFileArguments, PathsBelowAnAllowedDirectoryPassResolved) {
  auto argv = call("image_build_start", Json{{"name", "n"}, {"tag", "t"}, {"dockerfile", "@" + allowed + "/sub/../Dockerfile"},
                                             {"files", Json::array({allowed + "/sub/a.txt:ctx/a.txt", allowed + "/Dockerfile"})}});
  ASSERT_TRUE(argv) << argv.error().text;
  // The ".." is gone and the "@" is kept in front of the resolved path. An entry of files is
  // source:target; the target ctx/a.txt passes unchanged, and an entry without one gets the file's
  // own name, hence /Dockerfile:Dockerfile.
  EXPECT_EQ(*argv, (std::vector<std::string>{"image", "build", "start", "--name=n", "--tag=t",
                                             "--dockerfile=@" + allowed + "/Dockerfile",
                                             "--files=" + allowed + "/sub/a.txt:ctx/a.txt",
                                             "--files=" + allowed + "/Dockerfile:Dockerfile"}));
  // Text that does not start with "@" is text.
  argv = call("course_create", Json{{"name", "n"}, {"period", 1}, {"description", "/etc/passwd"}});
  ASSERT_TRUE(argv);
  // Words 0 to 2 are course, create and --name=n, so the index relies on description being the
  // next flag of the command.
  EXPECT_EQ(argv->at(3), "--description=/etc/passwd");
}

TEST_F(LocalFileArguments, PathsElsewhereAreRefusedNamingTheProperty) {
  // Left unresolved, since the messages repeat a path as the caller wrote it. The row with
  // /../outside/secret shows the same.
  const std::string outside = (base / "outside" / "secret").string();
  struct Case {
    const char* tool;
    Json arguments;
    std::string error;
  };
  const std::string allowedList = "(" + allowed + ")";
  // The last row lies outside the allowed directory as well, yet the credentials message is
  // expected, so that check takes precedence. In the row for files the target ":a" is not part of
  // the reported path.
  for (const Case& c : std::vector<Case>{
           {"image_build_start", Json{{"name", "n"}, {"tag", "t"}, {"dockerfile", "@/etc/passwd"}},
            "argument \"dockerfile\": @/etc/passwd is outside the allowed directories " + allowedList},
           {"image_build_start", Json{{"name", "n"}, {"tag", "t"}, {"dockerfile", "@" + allowed + "/link"}},
            "argument \"dockerfile\": " + allowed + "/link is outside the allowed directories " + allowedList},
           {"image_build_start", Json{{"name", "n"}, {"tag", "t"}, {"dockerfile", "x"}, {"files", Json::array({outside + ":a"})}},
            "argument \"files\": " + outside + " is outside the allowed directories " + allowedList},
           {"element_create_or_update_learn_material", Json{{"scenario_id", 1}, {"file", allowed + "/../outside/secret"}},
            "argument \"file\": " + allowed + "/../outside/secret is outside the allowed directories " + allowedList},
           {"course_create", Json{{"name", "n"}, {"period", 1}, {"description", "@" + (base / "config/vantorel/config.json").string()}},
            "argument \"description\": " + (base / "config/vantorel/config.json").string() +
                " is in the credentials directory, which is never readable"},
       }) {
    auto argv = call(c.tool, c.arguments);
    ASSERT_FALSE(argv) << c.tool;
    // The "@" belongs to the value, not the path.
    std::string expected = c.error;
    // Affects only the first row, where "@/etc/passwd is outside" becomes "/etc/passwd is
    // outside". The other rows do not contain this text and stay as written.
    if (auto at = expected.find("@/etc"); at != std::string::npos) expected.erase(at, 1);
    EXPECT_EQ(argv.error().text, expected);
  }
  // With no allowed directory nothing local is read.
  auto argv = buildArgv(tool("element_create_or_update_video"),
                        Json{{"video", allowed + "/Dockerfile"}, {"cover", allowed + "/Dockerfile"}, {"scenario_id", 1}},
                        noFiles);
  ASSERT_FALSE(argv);
  // Both video and cover name a file, but the first refusal ends the call and video is the one
  // reported. Only the start of the message is pinned.
  EXPECT_TRUE(argv.error().text.starts_with("argument \"video\": no local file may be read")) << argv.error().text;
  // The decision depends on the property and the form of the value, not on the disk: neither v nor
  // @f has to exist. A video is a path as it stands, while a description names a file only with a
  // leading "@".
  EXPECT_TRUE(namesLocalFile(tool("element_create_or_update_video"), Json{{"video", "v"}}));
  EXPECT_FALSE(namesLocalFile(tool("course_create"), Json{{"description", "text"}}));
  EXPECT_TRUE(namesLocalFile(tool("course_create"), Json{{"description", "@f"}}));
}

TEST(FileUris, RootsBecomeDirectories) {
  // Resolved first, so that the comparison also holds where the temporary directory is reached
  // through a link.
  const std::string tmp = std::filesystem::canonical(std::filesystem::temp_directory_path()).string();
  // The path begins with a slash, which gives the usual three after the scheme. An empty host and
  // localhost both mean this machine, while another host is refused below. A refusal turns into a
  // plain mismatch through value_or.
  EXPECT_EQ(directoryOfFileUri("file://" + tmp).value_or(""), tmp);
  EXPECT_EQ(directoryOfFileUri("file://localhost" + tmp).value_or(""), tmp);
  EXPECT_FALSE(directoryOfFileUri("https://example.com/"));
  EXPECT_FALSE(directoryOfFileUri("file://host/share"));
  EXPECT_FALSE(directoryOfFileUri("file:///nonexistent-dir-of-vantorel"));
  // %00 decodes to a NUL character. A system call would end the path there and see /tmp, a
  // directory other than the one written.
  EXPECT_FALSE(directoryOfFileUri("file:///tmp%00/x"));
}

// A usage line is the only source for positionals, so both the property name and the type come
// from the placeholder: the two ids are integers, url is text, and element-id is respelled as
// element_id.
TEST(ToolPositionals, NamesAndTypesComeFromTheUsage) {
  auto args = parsePositionals("<course_id> <url> <element-id>");
  // Fatal, because the lines below index three entries.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].name, "course_id");
  EXPECT_TRUE(args[0].integer);
  EXPECT_EQ(args[1].name, "url");
  EXPECT_FALSE(args[1].integer);
  EXPECT_EQ(args[2].name, "element_id");
  EXPECT_TRUE(args[2].integer);
  // A command without placeholders simply has no positionals; that is a valid result and not an
  // error.
  EXPECT_TRUE(parsePositionals("").empty());
}

}  // namespace
}  // namespace vantorel::mcp
