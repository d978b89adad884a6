// Black-box tests of the `resource` commands: course resources validated
// against the catalogues before anything is written, and the label-based
// resource selector of training elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_server.hpp"

namespace vantorel::testing {
namespace {

// The paths contain the tenant t1 that the fixture writes to the config, and the ids passed on the
// command lines: course 7, resource 9 and element 5. Changing one of these means changing the
// other side too.
const std::string kDefinitions = "/api/tenant/t1/resource/definition";
const std::string kFamilies = "/api/tenant/t1/image-families/list";
const std::string kImages = "/api/tenant/t1/image/list";
const std::string kCreate = "/api/tenant/t1/content/7/type/0/contentresource/create";
const std::string kEdit = "/api/tenant/t1/content/7/type/0/contentresource/9/edit";
const std::string kLabelsEdit = "/api/tenant/t1/content/7/type/0/contentresource/9/labels/edit";
const std::string kLabelList = "/api/tenant/t1/content/7/type/0/contentresource/label/list";
const std::string kSelector = "/api/v2/tenant/t1/element/training/5/set/resource/selector";

// Offers two kinds that can be created, container and vm, and one that is listed but refused, so
// that being unknown and being unsupported can be told apart.
const std::string kDefinitionsOK =
    R"({"status":0,"data":{"list":[{"identifier":"container"},{"identifier":"vm"},{"identifier":"YonBIP"}]}})";
// The matching entry for 0.5 CPU and 1024 memory comes second, so the search has to go past the
// first. CPU values are strings here, and an empty gpu_core counts as 0.
const std::string kFamiliesOK = R"({"status":0,"data":{"images_families":[)"
                                R"({"name":"big","cpu":"4","memory":8192,"gpu_core":"","gpu_memory":0},)"
                                R"({"name":"small","cpu":"0.5","memory":1024,"gpu_core":"","gpu_memory":0}]}})";
// The search by name also returns ubuntu-desktop, and returns it first, so the image must be
// picked by its exact name. It alone offers vnc, which makes a wrong pick visible. For ubuntu,
// console has a null value but is still offered: the presence of the key decides.
const std::string kImagesOK =
    R"({"status":0,"data":{"images":[)"
    R"({"name":"ubuntu-desktop","tags":["22.04"],"conn_config":{"ssh":{},"vnc":{}}},)"
    R"({"name":"ubuntu","tags":["20.04","22.04"],"conn_config":{"ssh":{"param":[]},"console":null}}]}})";

// Builds the expected stdout around data that the caller has already indented for its place: inner
// lines start at four spaces and the closing brace at two.
std::string envelope(const std::string& data) {
  return "{\n  \"data\": " + data + ",\n  \"success\": true\n}\n";
}
// The plain form in which every command error ends, including the newline.
std::string errorLine(const std::string& message) {
  return "level=error msg=" + message + "\n";
}
// The error line is the last line on stderr; endpoint errors put the API
// logger's JSON line before it.
std::string lastLine(const std::string& err) {
  // Leaves a final newline out of the search, which would otherwise be found as the start of an
  // empty last line.
  auto end = err.size() > 0 && err.back() == '\n' ? err.size() - 1 : err.size();
  // Looks for the newline before the last line. For "a\nb\n" the end is 3, the search from 2 finds
  // index 1, and the result is "b\n", with the newline that errorLine() also has. An end of 0 is
  // treated apart because 0 - 1 would wrap around to a huge position.
  auto start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return err.substr(start == std::string::npos ? 0 : start + 1);
}

// A complete and valid create command that passes all rules against the catalogues above. Extra
// flags go last and replace an earlier value, so {"--identifier", "vm"} turns the container into a
// virtual machine.
std::vector<std::string> createArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"resource",     "course",    "create",      "7",     "--name",        "web",
                                   "--image-name", "ubuntu",    "--image-tag", "22.04", "--connections", "ssh",
                                   "--identifier", "container", "--cpu",       "0.5",   "--memory",      "1024"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Fixture with credentials for tenant t1 and a server of its own. The rule tests further down
// derive from it and so start from the same state.
class ResourceCli : public CliTest {
 protected:
  // The base class and the server member are complete before this body runs, so the config can be
  // written and the URL read here.
  ResourceCli() {
    writeConfig("tok", "t1");
    env["VANTOREL_BASE_URL"] = server.url();
  }

  // Registers the three lookups that a valid create or update makes. The image type must appear in
  // both the families and the images query: "0" goes with containers, "1" with virtual machines.
  void stubCatalogues(const std::string& imageType = "0") {
    server.stub("GET", kDefinitions).reply(200, kDefinitionsOK);
    server.stub("GET", kFamilies).withQuery({{"type", imageType}}).reply(200, kFamiliesOK);
    // The command asks for a single page of up to 100 images filtered by name, and this stub
    // answers only that query.
    server.stub("GET", kImages)
        .withQuery({{"page", "1"}, {"page_size", "100"}, {"name", "ubuntu"}, {"images_type", imageType}})
        .reply(200, kImagesOK);
  }

  FakeServer server;
};

// The plain case, with only the required flags; everything else in the record is a default.
TEST_F(ResourceCli, CreateSendsTheWholeRecordAfterValidation) {
  stubCatalogues();
  server.stub("POST", kCreate).reply(200, R"({"status":0,"data":{"id":9}})");
  auto r = run(createArgs());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, envelope("{\n    \"id\": 9\n  }"));
  auto created = server.requests("POST", kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("content-type"), "application/json");
  // Compared as text, so the order of the members is fixed too. The description falls back to the
  // name, the numbers are sent as numbers although the catalogue holds strings, and an unset env
  // is [] and not null.
  EXPECT_EQ(created[0].body, R"({"identifier":"container","name":"web","description":"web","image_name":"ubuntu",)"
                             R"("image_tag":"22.04","connections":["ssh"],)"
                             R"("flavor_info":{"cpu":0.5,"memory":1024,"gpu_core":0,"gpu_memory":0},)"
                             R"("config":{"hostname":"","is_open_hostname":0,"is_allow_public_ip":0},)"
                             R"("cmd":"","env":[],"use_type":"nothing"})");
  // Catalogues are read before the write, in rule order.
  auto all = server.requests();
  // Four requests and no more: three reads, then the write. The assertion also protects the
  // indexing that follows.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].path, kDefinitions);
  EXPECT_EQ(all[1].path, kFamilies);
  EXPECT_EQ(all[2].path, kImages);
  EXPECT_EQ(all[3].path, kCreate);
}

// Uses the vm kind and every optional flag, with values that need trimming, splitting or a
// default.
TEST_F(ResourceCli, CreateFillsEveryFlagIntoTheRecord) {
  server.stub("GET", kDefinitions).reply(200, kDefinitionsOK);
  // A virtual machine is looked up under type 1. The CPU " 2 " has to be trimmed before it is
  // parsed, and the gpu_core of 0.25 has to match a request that is off by 0.0000000001.
  server.stub("GET", kFamilies)
      .withQuery({{"type", "1"}})
      .reply(
          200,
          R"({"status":0,"data":{"images_families":[{"cpu":" 2 ","memory":4096,"gpu_core":"0.25","gpu_memory":512}]}})");
  server.stub("GET", kImages)
      .withQuery({{"page", "1"}, {"page_size", "100"}, {"name", "ubuntu"}, {"images_type", "1"}})
      .reply(200, kImagesOK);
  // The answer carries no data member, which is printed as null and is not an error.
  server.stub("POST", kCreate).reply(200, R"({"status":0})");
  // The blank description gives way to the name and the empty use type to "nothing". Connections
  // are trimmed and empty pieces dropped, but repeats stay: " ssh, console,,ssh " becomes ssh,
  // console, ssh. Each --env adds entries, split at commas and then at the first equals sign, so
  // B=x=y has the value x=y and C= an empty one.
  auto r = run({"resource",
                "course",
                "create",
                "7",
                "-n",
                "桌面<1>",
                "--description",
                "  ",
                "--image-name",
                "ubuntu",
                "--image-tag",
                "20.04",
                "--connections",
                " ssh, console,,ssh ",
                "--identifier",
                "vm",
                "--cpu",
                "2",
                "--memory",
                "4096",
                "--gpu-core",
                "0.2500000001",
                "--gpu-memory",
                "512",
                "--hostname",
                "lab",
                "--open-hostname",
                "--allow-public-ip",
                "--cmd",
                "run.sh -x",
                "--env",
                "A=1,B=x=y",
                "--env",
                "C=",
                "--use-type",
                ""});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, envelope("null"));
  auto created = server.requests("POST", kCreate);
  ASSERT_EQ(created.size(), 1u);
  // The flavor is sent as typed, 0.2500000001, and not as the catalogue's 0.25. The switches
  // become 1, and the angle brackets in the name are escaped.
  EXPECT_EQ(created[0].body,
            R"({"identifier":"vm","name":"桌面\u003c1\u003e","description":"桌面\u003c1\u003e","image_name":"ubuntu",)"
            R"("image_tag":"20.04","connections":["ssh","console","ssh"],)"
            R"("flavor_info":{"cpu":2,"memory":4096,"gpu_core":0.2500000001,"gpu_memory":512},)"
            R"("config":{"hostname":"lab","is_open_hostname":1,"is_allow_public_ip":1},)"
            R"("cmd":"run.sh -x","env":[{"name":"A","value":"1"},{"name":"B","value":"x=y"},{"name":"C","value":""}],)"
            R"("use_type":"nothing"})");
}

// Each rule in order: the first violation is the message, and the stubs
// registered are exactly what is fetched (the server fails the test on an
// unexpected request and on a stub left unused).
struct ValidationCase {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  std::string name;
  std::vector<std::string> extra;  // flags overriding createArgs()
  std::string definitions;         // empty: not fetched
  // The type expected in the families query and, if images are fetched, in the images query as
  // well.
  std::string familiesType;
  std::string families;  // empty: not fetched
  std::string images;    // empty: not fetched
  // The text without the level=error prefix, which the test adds through errorLine().
  std::string message;
};

// GoogleTest finds this function through the namespace of the type, so it must stay beside the
// struct. Without it, a failure would print the raw bytes of the row.
void PrintTo(const ValidationCase& c, std::ostream* os) {
  *os << c.name;
}

// Adds the parameter through WithParamInterface because ResourceCli already derives from the test
// base class; TestWithParam would bring in a second one.
class ResourceValidation : public ResourceCli, public ::testing::WithParamInterface<ValidationCase> {};

// Runs one row. The stubs grow with the number of rules that pass, so a row shows both which rule
// fails and that no later catalogue is read.
TEST_P(ResourceValidation, StopsAtTheFirstViolatedRule) {
  const auto& c = GetParam();
  // Registered for every row, because the definitions are the first thing a create command reads.
  server.stub("GET", kDefinitions).reply(200, c.definitions);
  if (!c.families.empty()) {
    server.stub("GET", kFamilies).withQuery({{"type", c.familiesType}}).reply(200, c.families);
  }
  // Needed only by rows whose flavor matches, since the image is looked up after the flavor.
  if (!c.images.empty()) {
    server.stub("GET", kImages)
        .withQuery({{"page", "1"}, {"page_size", "100"}, {"name", "ubuntu"}, {"images_type", c.familiesType}})
        .reply(200, c.images);
  }
  auto r = run(createArgs(c.extra));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // Only the last line is compared here: rows in which the service refuses a call have a JSON log
  // line before it, the others do not.
  EXPECT_EQ(lastLine(r.err), errorLine(c.message));
  // Whatever rule fails, nothing may have been written.
  EXPECT_TRUE(server.requests("POST", kCreate).empty());
}

// Would match the requested flavor if numbers were accepted, but here cpu is a number where a
// string is required, so decoding must fail.
const std::string kNumericCPU =
    R"({"status":0,"data":{"images_families":[{"cpu":0.5,"memory":1024,"gpu_core":"","gpu_memory":0}]}})";

// The rows follow the order of the checks: definitions, flavor, image, tag, connections.
// Identifiers are looked up as typed, so "Container" and " vm" are unknown; but if the definitions
// do list " vm", it is treated as a virtual machine and asks for type 1. The CPU tolerance is
// narrow: 0.502 does not match 0.5. Numbers in messages switch to exponent form, so 1000000 reads
// 1e+06 and 0.00001 reads 1e-05. A family whose CPU is "abc" is passed over and does not cause an
// error of its own.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResourceValidation,
    ::testing::Values(
        ValidationCase{"DefinitionsRefused", {}, R"({"status":-3,"message":"无权限"})", "", "", "", "[-3] 无权限"},
        ValidationCase{"DefinitionsOfWrongShape",
                       {},
                       R"({"status":0,"data":{"list":[{"identifier":1}]}})",
                       "",
                       "",
                       "",
                       "解析资源定义响应失败: json: cannot unmarshal number 1 into Go struct field .list.identifier "
                       "of type string"},
        ValidationCase{"DefinitionsNotAnObject",
                       {},
                       R"({"status":0,"data":[]})",
                       "",
                       "",
                       "",
                       "解析资源定义响应失败: json: cannot unmarshal array into Go value of type "
                       "service.resourceDefinitionList"},
        ValidationCase{"UnknownIdentifier",
                       {"--identifier", "Container"},
                       kDefinitionsOK,
                       "",
                       "",
                       "",
                       R"(identifier "Container" 不存在于资源定义中)"},
        ValidationCase{"IdentifierIsNotTrimmedForLookup",
                       {"--identifier", " vm"},
                       kDefinitionsOK,
                       "",
                       "",
                       "",
                       R"(identifier " vm" 不存在于资源定义中)"},
        ValidationCase{"UnsupportedKind",
                       {"--identifier", "YonBIP"},
                       kDefinitionsOK,
                       "",
                       "",
                       "",
                       R"(identifier "YonBIP" 暂不支持当前镜像型资源创建流程)"},
        ValidationCase{"PaddedDefinitionIsAVirtualMachine",
                       {"--identifier", " vm"},
                       R"({"status":0,"data":{"list":[{"identifier":" vm"}]}})",
                       "1",
                       R"({"status":0,"data":{"images_families":[{"cpu":"4","memory":8192}]}})",
                       "",
                       "规格不合法，未找到匹配项: cpu=0.5 memory=1024 gpu_core=0 gpu_memory=0"},
        ValidationCase{"FlavorsRefused", {}, kDefinitionsOK, "0", R"({"status":-1,"message":"x"})", "", "[-1] x"},
        ValidationCase{"NumericCPUInFamilies",
                       {},
                       kDefinitionsOK,
                       "0",
                       kNumericCPU,
                       "",
                       "解析镜像规格响应失败: json: cannot unmarshal number into Go struct field "
                       ".images_families.cpu of type string"},
        ValidationCase{"CPUOutsideTolerance",
                       {"--cpu", "0.502"},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       "",
                       "规格不合法，未找到匹配项: cpu=0.502 memory=1024 gpu_core=0 gpu_memory=0"},
        ValidationCase{"LargeNumbersInExponentForm",
                       {"--cpu", "1000000", "--gpu-core", "0.00001", "--memory", "3"},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       "",
                       "规格不合法，未找到匹配项: cpu=1e+06 memory=3 gpu_core=1e-05 gpu_memory=0"},
        ValidationCase{"UnparsableFamilyNeverMatches",
                       {},
                       kDefinitionsOK,
                       "0",
                       R"({"status":0,"data":{"images_families":[{"cpu":"abc","memory":1024,"gpu_core":"0"}]}})",
                       "",
                       "规格不合法，未找到匹配项: cpu=0.5 memory=1024 gpu_core=0 gpu_memory=0"},
        ValidationCase{"ImageNotOnFirstPage",
                       {},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       R"({"status":0,"data":{"images":[{"name":"ubuntu-desktop","tags":["22.04"]}]}})",
                       R"(未找到镜像 "ubuntu")"},
        ValidationCase{"ImageListOfWrongShape",
                       {},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       R"({"status":0,"data":{"images":[{"name":"ubuntu","tags":"22.04"}]}})",
                       "解析镜像列表响应失败: json: cannot unmarshal string into Go struct field .images.tags of "
                       "type []string"},
        ValidationCase{"MissingTag",
                       {"--image-tag", "24.04"},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       kImagesOK,
                       R"(镜像 "ubuntu" 不存在 tag "24.04")"},
        ValidationCase{"SecondConnectionNotOffered",
                       {"--connections", "ssh,vnc"},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       kImagesOK,
                       R"(镜像 "ubuntu" 不支持连接方式 "vnc")"},
        ValidationCase{"ImageWithoutConnections",
                       {},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       R"({"status":0,"data":{"images":[{"name":"ubuntu","tags":["22.04"]}]}})",
                       R"(镜像 "ubuntu" 不支持连接方式 "ssh")"},
        ValidationCase{"QuotedTextsStayReadable",
                       {"--connections", "终端\"1\""},
                       kDefinitionsOK,
                       "0",
                       kFamiliesOK,
                       kImagesOK,
                       R"(镜像 "ubuntu" 不支持连接方式 "终端\"1\"")"}),
    [](const auto& row) { return row.param.name; });

// An update passes the same checks as a create, then makes two writes in a fixed order.
TEST_F(ResourceCli, UpdateEditsThenLabelsTheNameAndPrintsTheLabelsAnswer) {
  stubCatalogues();
  // The two writes get different answers so that the output shows which one was printed.
  server.stub("POST", kEdit).reply(200, R"({"status":0,"data":{"updated":true}})");
  server.stub("POST", kLabelsEdit).reply(200, R"({"status":0,"data":{"labels":1}})");
  auto r =
      run({"resource", "course", "update", "7", "9", "--name", "网页 web", "--image-name", "ubuntu", "--image-tag",
           "22.04", "--connections", "ssh", "--identifier", "container", "--cpu", "0.5000001", "--memory", "1024"});
  EXPECT_EQ(r.err, "");
  // The answer to the second write is the one printed; the answer to the edit is dropped.
  EXPECT_EQ(r.out, envelope("{\n    \"labels\": 1\n  }"));
  auto all = server.requests();
  // Three catalogue reads, the edit at index 3 and the labels at index 4.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].path, kEdit);
  // The edit sends the whole record, defaults included, and not only what changed. The CPU
  // 0.5000001 passes as a match for 0.5 and is sent as typed.
  EXPECT_EQ(all[3].body,
            R"({"identifier":"container","name":"网页 web","description":"网页 web","image_name":"ubuntu",)"
            R"("image_tag":"22.04","connections":["ssh"],)"
            R"("flavor_info":{"cpu":0.5000001,"memory":1024,"gpu_core":0,"gpu_memory":0},)"
            R"("config":{"hostname":"","is_open_hostname":0,"is_allow_public_ip":0},)"
            R"("cmd":"","env":[],"use_type":"nothing"})");
  EXPECT_EQ(all[4].path, kLabelsEdit);
  // The new name is also stored as a label under a fixed key, the same key under which the label
  // list below offers web and db.
  EXPECT_EQ(all[4].body, R"({"labels":{"环境名称":"网页 web"}})");
}

// The edit is refused, so the label call that would follow must not be made.
TEST_F(ResourceCli, UpdateStopsWhenTheEditFails) {
  stubCatalogues();
  // The body says status 0, but the HTTP status 404 alone is enough to fail the run, and it is the
  // number shown in the error.
  server.stub("POST", kEdit).reply(404, R"({"status":0,"message":"资源不存在"})");
  auto r = run({"resource", "course", "update", "7", "9", "--name", "web", "--image-name", "ubuntu", "--image-tag",
                "22.04", "--connections", "ssh", "--identifier", "container", "--cpu", "0.5", "--memory", "1024"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), errorLine("[404] 资源不存在"));
  // Labelling after a failed edit would give the resource a label that does not fit its record.
  EXPECT_TRUE(server.requests("POST", kLabelsEdit).empty());
}

// Local input is refused before any request (the server has no stub, so
// any request would fail the test).
TEST_F(ResourceCli, LocalInputErrorsComeFirst) {
  // The flags that create and update share, all well formed, so that the only mistake in a row is
  // the one it adds.
  const std::vector<std::string> upsert = {"--name",        "web", "--image-name", "ubuntu", "--image-tag", "1",
                                           "--connections", "ssh", "--identifier", "vm",     "--cpu",       "1",
                                           "--memory",      "1"};
  // Puts the command and its ids first, then the shared flags, then the extras, which come last so
  // that they can replace a shared value. The head is taken by value and extended in place.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> extra = {}) {
    head.insert(head.end(), upsert.begin(), upsert.end());
    head.insert(head.end(), extra.begin(), extra.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Counts of arguments, ids, lists and numbers are all checked locally. Connections may contain
  // empty pieces but not consist of them alone, whereas for --env and --label every piece counts:
  // A=1,,B=2 and "web-lab," are refused. An env entry also needs a name before the equals sign.
  // The numbers " 0.5" and 0x1.8 are refused, although strtod would accept both and read the
  // second as 1.5, so a plain strtod call cannot replace the parser.
  const std::vector<Case> cases = {
      {with({"resource", "course", "create"}), "参数数量错误，用法: resource course create <course_id>"},
      {with({"resource", "course", "update", "7"}),
       "参数数量错误，用法: resource course update <course_id> <resource_id>"},
      {with({"resource", "course", "update", "7", "x"}), "resource_id 必须是整数，得到: x"},
      {with({"resource", "course", "create", "c"}), "course_id 必须是整数，得到: c"},
      {with({"resource", "course", "create", "7"}, {"--connections", " , ,"}), "参数不能为空"},
      {with({"resource", "course", "create", "7"}, {"--env", "A=1", "--env", "=x"}), "env 格式错误，应为 KEY=VALUE"},
      {with({"resource", "course", "update", "7", "9"}, {"--env", "NOEQUALS"}), "env 格式错误，应为 KEY=VALUE"},
      {{"resource", "course", "delete", "7"}, "参数数量错误，用法: resource course delete <course_id> <resource_id>"},
      {{"resource", "course", "labels"}, "参数数量错误，用法: resource course labels <course_id>"},
      {{"resource", "course", "list", "1", "2"}, "参数数量错误，用法: resource course list <course_id>"},
      {{"resource", "element", "create", "7", "--label", "a"},
       "参数数量错误，用法: resource element create <course_id> <element_id>"},
      {{"resource", "element", "create", "7", "e", "--label", "a"}, "element_id 必须是整数，得到: e"},
      {{"resource", "element", "create", "7", "5", "--label", "a", "--label", "  "}, "label 不能为空"},
      // Every comma splits: an empty piece is an empty label or entry.
      {{"resource", "element", "create", "7", "5", "--label", "web-lab,,ubuntu"}, "label 不能为空"},
      {{"resource", "element", "create", "7", "5", "--label", "web-lab,"}, "label 不能为空"},
      {{"resource", "element", "create", "7", "5", "--label", ","}, "label 不能为空"},
      {with({"resource", "course", "create", "7"}, {"--env", "A=1,,B=2"}), "env 格式错误，应为 KEY=VALUE"},
      {with({"resource", "course", "create", "7"}, {"--cpu", " 0.5"}), "invalid value \" 0.5\" for flag -cpu: parse error"},
      {with({"resource", "course", "create", "7"}, {"--gpu-core", "0x1.8"}), "invalid value \"0x1.8\" for flag -gpu-core: parse error"},
      {{"resource", "element", "list"}, "参数数量错误，用法: resource element list <element_id>"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.status, 1) << c.message;
    // All of stderr is compared, so a local mistake may not produce a log entry for an API call.
    EXPECT_EQ(r.err, errorLine(c.message));
  }
}

// Each of these commands makes one request and prints the data of the answer as it came.
TEST_F(ResourceCli, OneCallCommandsPrintTheDataUnchanged) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  // The first three rows are different names for the same call. Delete is a POST and sends an
  // empty JSON object as its body; the reads send none.
  const std::vector<Case> cases = {
      {{"resource", "definitions"}, "GET", kDefinitions, ""},
      {{"resource", "definition"}, "GET", kDefinitions, ""},
      {{"resource", "type"}, "GET", kDefinitions, ""},
      {{"resource", "course", "delete", "7", "9"},
       "POST",
       "/api/tenant/t1/content/7/type/0/contentresource/9/delete",
       "{}"},
      {{"resource", "course", "labels", "7"}, "GET", kLabelList, ""},
      {{"resource", "course", "list", "7"}, "GET", "/api/tenant/t1/content/7/type/0/contentresource/list", ""},
      {{"resource", "element", "list", "5"}, "GET", "/api/v2/tenant/t1/element/training/5/content/resource/list", ""},
  };
  for (const auto& c : cases) {
    // The 1.50 in the answer must be printed as 1.50: answers keep the spelling of their numbers,
    // unlike JSON given to some commands as input.
    server.stub(c.method, c.path).reply(200, R"({"status":0,"data":{"list":[{"id":1,"n":1.50}]}})");
    auto r = run(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              envelope("{\n    \"list\": [\n      {\n        \"id\": 1,\n        \"n\": 1.50\n      }\n    ]\n  }"));
    auto got = server.requests().back();
    EXPECT_EQ(got.method + " " + got.path, c.method + " " + c.path);
    EXPECT_EQ(got.body, c.body);
    // The list commands add no paging or filter of their own.
    EXPECT_EQ(got.rawQuery, "");
  }
}

// Two keys with different names under them, so each label belongs to exactly one key and can be
// placed without asking.
const std::string kLabelsOK =
    R"({"status":0,"data":{"环境名称":[{"name":"web","identifier":"r1"},{"name":"db","identifier":"r2"}],)"
    R"("zone":[{"name":"east","identifier":"z1"}]}})";

// The three flags give the names east, east, web and east once they are split at commas and
// trimmed; repeats are dropped.
TEST_F(ResourceCli, ElementCreateSendsOneSelectorEntryPerDistinctLabel) {
  server.stub("GET", kLabelList).reply(200, kLabelsOK);
  server.stub("POST", kSelector).reply(200, R"({"status":0,"data":{"ok":true}})");
  auto r =
      run({"resource", "element", "create", "7", "5", "--label", " east ", "--label", "east,web", "--label", "east"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, envelope("{\n    \"ok\": true\n  }"));
  auto sent = server.requests("POST", kSelector);
  ASSERT_EQ(sent.size(), 1u);
  // The entries follow the order in which the names were first given, not the order of the keys in
  // the label list. Each entry pairs the key with the name, and the identifier is not sent.
  EXPECT_EQ(sent[0].body, R"({"selector":[{"zone":"east"},{"环境名称":"web"}]})");
}

// The label list is fetched successfully in every row, but the labels cannot be turned into a
// selector.
TEST_F(ResourceCli, ElementCreateRefusesLabelsItCannotPlace) {
  struct Case {
    std::string name;
    std::string labels;  // the label list answer
    std::vector<std::string> flags;
    std::string message;
  };
  // An empty object and null both mean that the course has no labels. One unknown name fails the
  // command even if the others are found, and the case of letters matters: Web is not web. A name
  // is ambiguous when it occurs more than once, whether under two keys or twice under one. Answers
  // of the wrong shape are reported with the type that was expected.
  const std::vector<Case> cases = {
      {"no label keys", R"({"status":0,"data":{}})", {"--label", "web"}, "课程 7 没有可用的资源标签"},
      {"null label list", R"({"status":0,"data":null})", {"--label", "web"}, "课程 7 没有可用的资源标签"},
      {"not found, case-sensitive", kLabelsOK, {"--label", "east", "--label", "Web"}, R"(未找到资源标签 "Web")"},
      {"offered under two keys",
       R"({"status":0,"data":{"a":[{"name":"web"}],"b":[{"name":"web"}]}})",
       {"--label", "web"},
       R"(资源标签 "web" 存在歧义，无法自动确定 selector 分组)"},
      {"offered twice under one key",
       R"({"status":0,"data":{"a":[{"name":"web"},{"name":"web"}]}})",
       {"--label", "web"},
       R"(资源标签 "web" 存在歧义，无法自动确定 selector 分组)"},
      {"options of the wrong shape",
       R"({"status":0,"data":{"a":[{"name":1.5}]}})",
       {"--label", "web"},
       "解析资源标签响应失败: json: cannot unmarshal number into Go struct field .name of type string"},
      {"labels not an object",
       R"({"status":0,"data":[]})",
       {"--label", "web"},
       "解析资源标签响应失败: json: cannot unmarshal array into Go value of type "
       "map[string][]service.resourceLabelOption"},
  };
  for (const auto& c : cases) {
    // Every row makes exactly one label request, so each gets its own answer for the same path.
    server.stub("GET", kLabelList).reply(200, c.labels);
    std::vector<std::string> args = {"resource", "element", "create", "7", "5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // The HTTP calls themselves succeed, so there is no log entry before the error and all of
    // stderr can be compared.
    EXPECT_EQ(r.err, errorLine(c.message)) << c.name;
  }
  // Checked after all rows: no selector may be written, not even for the labels that were found.
  EXPECT_TRUE(server.requests("POST", kSelector).empty());
}

}  // namespace
}  // namespace vantorel::testing
