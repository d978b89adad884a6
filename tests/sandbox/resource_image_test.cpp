// Course resources, the element resource selector and the image catalogue
// through the real CLI: the CLI's own validation runs against the
// sandbox's catalogues, and the sandbox checks again on write.
#include <gtest/gtest.h>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// Each test gets a fixture of its own, and with it a fresh sandbox started in SetUp, so the fixed
// totals and first-row checks below do not depend on what another test wrote.
class SandboxResources : public SandboxCliTest {
 protected:
  // Only builds the argument list, so the same flags can go to ok() or to refused(). The ids go
  // right after the verb as positional arguments: {course} for create, {course, resource} for
  // update. Name and tag are the only flag values that vary.
  std::vector<std::string> upsert(const std::string& verb, const std::vector<std::string>& ids,
                                  const std::string& name, const std::string& tag) {
    std::vector<std::string> args = {"resource", "course", verb};
    args.insert(args.end(), ids.begin(), ids.end());
    std::vector<std::string> flags = {"-n", name, "--image-name", "ubuntu", "--image-tag", tag, "--connections",
                                      "ssh,vnc", "--identifier", "container", "--cpu", "0.5", "--memory", "1024",
                                      "--env", "A=1", "--hostname", "lab"};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  }
};

TEST_F(SandboxResources, CourseResourcesAndTheElementSelector) {
  EXPECT_EQ(ok({"resource", "definitions"})["list"][0]["identifier"], "container");
  const std::string course = id(ok({"course", "create", "-n", "C", "--period", "1"}));

  // No description is passed, yet the answer carries the name in its place. The single flag A=1
  // comes back as an env entry with the value "1".
  auto created = ok(upsert("create", {course}, "web", "22.04"));
  EXPECT_EQ(created["image_tag"], "22.04");
  EXPECT_EQ(created["description"], "web");
  EXPECT_EQ(created["env"][0]["value"], "1");
  EXPECT_EQ(created["flavor_info"]["cpu"], 0.5);
  const std::string resource = id(created);
  // The CLI checks against the sandbox's catalogue before writing.
  EXPECT_EQ(refused(upsert("create", {course}, "x", "9.9")), "level=error msg=镜像 \"ubuntu\" 不存在 tag \"9.9\"\n");

  // The update sends the full set of flags again under a new name and tag. The new name also
  // becomes the label value that the selector below looks for, so this step has to come before it.
  auto updated = ok(upsert("update", {course, resource}, "web-2", "20.04"));
  EXPECT_EQ(updated["labels"]["环境名称"], "web-2");
  EXPECT_EQ(ok({"resource", "course", "list", course})["list"][0]["image_tag"], "20.04");
  auto labels = ok({"resource", "course", "labels", course});
  EXPECT_EQ(labels["环境名称"][0]["name"], "web-2");

  const std::string chapter = id(ok({"chapter", "create", "-n", "ch", "--course-id", course}));
  const std::string scenario = id(ok({"scenario", "create", "-n", "sc", "--chapter-id", chapter}));
  const std::string element =
      id(ok({"element", "init", "--scenario-id", scenario, "--type", "training", "-n", "t"})["element"]);
  // An element is tied to a label value, not to a resource id: web-2 is stored as a selector, and
  // the listing that follows turns it back into the updated resource.
  auto selector = ok({"resource", "element", "create", course, element, "--label", "web-2"});
  EXPECT_EQ(selector["selector"], nlohmann::json::parse(R"([{"环境名称":"web-2"}])"));
  auto attached = ok({"resource", "element", "list", element});
  EXPECT_EQ(attached["total"], 1);
  EXPECT_EQ(attached["list"][0]["id"], updated["id"]);
  // refused() cuts stderr from its last level=error to the end, so the comparison covers the whole
  // message with its newline.
  EXPECT_EQ(refused({"resource", "element", "create", course, element, "--label", "nope"}),
            "level=error msg=未找到资源标签 \"nope\"\n");

  // Deleting the course resource must empty the element's list too, although the element's
  // selector is never removed by a call of its own.
  EXPECT_EQ(ok({"resource", "course", "delete", course, resource})["id"], updated["id"]);
  EXPECT_EQ(ok({"resource", "course", "list", course})["total"], 0);
  EXPECT_EQ(ok({"resource", "element", "list", element})["total"], 0);
}

TEST_F(SandboxResources, ImageCatalogueListsFlavorsAndSaves) {
  // This total counts the catalogue the sandbox starts with, so it has to be read before the saves
  // below add an image.
  auto all = ok({"image", "list"});
  EXPECT_EQ(all["total"], 3);
  EXPECT_EQ(ok({"image", "list", "--images-type", "1"})["images"][0]["name"], "centos-vm");
  // The name filter takes part of a name: pyth finds python.
  EXPECT_EQ(ok({"image", "list", "--name", "pyth"})["images"][0]["name"], "python");
  EXPECT_EQ(ok({"image", "flavors"})["images_families"][0]["cpu"], "0.5");
  EXPECT_EQ(ok({"image", "family", "--type", "1"})["images_families"][0]["name"], "vm.medium");

  auto saved = ok({"image", "save", "--image-name", "myapp", "--image-tag", "v1", "--conn-config",
                   R"({"console":{"param":[]}})", "--min-flavor", "0.25CPU_512M"});
  EXPECT_EQ(saved["tags"], nlohmann::json::parse(R"(["v1"])"));
  // Saving under a known name adds the tag to the existing image instead of creating a second one:
  // v1 becomes v1, v2, the id stays, and the listing still counts one. The connection and flavor
  // flags can be left out here.
  auto again = ok({"image", "save", "--image-name", "myapp", "--image-tag", "v2"});
  EXPECT_EQ(again["tags"], nlohmann::json::parse(R"(["v1","v2"])"));
  EXPECT_EQ(again["id"], saved["id"]);
  EXPECT_EQ(ok({"image", "list", "--name", "myapp"})["total"], 1);
}

}  // namespace
}  // namespace vantorel::testing
