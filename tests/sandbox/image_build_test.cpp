// Image builds through the real CLI against the real sandbox: the platform
// records, the region image builder the platform points at, the build job
// both ways, and saving the result into the catalogue.
#include <gtest/gtest.h>

#include <fstream>

#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// Takes image builds from the CLI's start command through polling to a saved catalogue entry,
// checking the platform's records and the region builder along the way. The JSON returned by
// start() links the steps: its region URL, token and build id feed regionArgs() and wait(), and
// its platform build and tag ids feed saveArgs(). A job policy has to be posted before the build
// it should govern, and a build must have succeeded before it can be saved. SetUp creates the
// registry first because the CLI refuses to start a build without one.
class SandboxImageBuild : public SandboxCliTest {
 protected:
  void SetUp() override {
    SandboxCliTest::SetUp();
    ok({"registry", "create"});
  }

  void setBuildPolicy(const std::string& policy) {
    auto answer = sandbox.request("POST", "/_sandbox/jobs", policy);
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // Binary mode keeps the byte count exact, which the size check on uploaded files relies on. The
  // temporary stream closes at the end of its statement, so the content is on disk before the path
  // is returned.
  std::string writeFile(const std::string& name, const std::string& content) {
    const auto path = home() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // The dockerfile argument is either the text itself or "@" followed by the path of a file.
  nlohmann::json start(const std::string& name, const std::string& tag, const std::string& dockerfile) {
    return ok({"image", "build", "start", "--name", name, "--tag", tag, "--dockerfile", dockerfile});
  }

  // The order matters: Refusals overwrites element 6, the token, and element 8, the build id. The
  // id is the region's, not the platform's.
  std::vector<std::string> regionArgs(const std::string& verb, const nlohmann::json& started) {
    return {"image", "build", verb, "--region-url", started["region_url"].get<std::string>(), "--region-token",
            started["region_token"].get<std::string>(), "--build-id", std::to_string(started["build_id"].get<int64_t>())};
  }

  // Goes through ok() for failed, stopped and timed-out builds as well, so a test has to read the
  // outcome from the returned JSON. With one-second polls, ten attempts allow roughly ten seconds.
  nlohmann::json wait(const nlohmann::json& started, const std::string& maxAttempts = "10") {
    auto args = regionArgs("wait", started);
    args.insert(args.end(), {"--poll-interval-seconds", "1", "--max-attempts", maxAttempts});
    return ok(args);
  }

  // Saving is addressed by the platform's own ids; the region's build id is not passed.
  std::vector<std::string> saveArgs(const nlohmann::json& started) {
    return {"image", "build", "save", "--platform-build-id",
            std::to_string(started["platform_build_id"].get<int64_t>()), "--platform-tag-id",
            std::to_string(started["platform_tag_id"].get<int64_t>())};
  }

  // Matches on the end of the path, so callers need not know the tenant or ids in front of it. It
  // counts over the sandbox's whole request log, not just the last command.
  int requestsTo(const std::string& suffix) {
    int count = 0;
    for (const auto& entry : sandbox.request("GET", "/_sandbox/requests").json()) {
      if (entry["path"].get<std::string>().ends_with(suffix)) ++count;
    }
    return count;
  }
};

TEST_F(SandboxImageBuild, StartFollowSaveAndList) {
  // 1.5 seconds leaves the build unfinished for the status check below and, with one-second polls,
  // makes wait need more than one attempt.
  setBuildPolicy(R"({"kind":"build","seconds":1.5})");
  const std::string dockerfile = "FROM vantorel/ubuntu:22.04\nRUN apt-get update\nCMD [\"bash\"]\n";
  auto started = start("webapp", "v1", "@" + writeFile("Dockerfile", dockerfile));
  EXPECT_EQ(started["build_id"], started["region_build_id"]);
  EXPECT_EQ(started["region_url"], sandbox.url() + "/region");
  // These templates are relative to region_url: joined to it, they give paths under
  // /region/api/v1/imagebuilder.
  EXPECT_EQ(started["status_api"], "/api/v1/imagebuilder/:build_id/status");
  EXPECT_EQ(started["info_api"], "/api/v1/imagebuilder/:build_id/info");
  EXPECT_EQ(started["prepared"]["name"]["alias_defaulted"], true);
  const auto rewrites = started["prepared"]["dockerfile_rewrites"];
  // One FROM line without a registry host gives one rewrite, which puts the host in front. The
  // size is asserted before element 0 is read.
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_EQ(rewrites[0]["to"], "harbor.sandbox.local/vantorel/ubuntu:22.04");

  // The platform keeps the build, its tag and the Dockerfile as rewritten.
  auto record = sandbox.platform("GET", "/api/tenant/" + std::string(kSandboxTenant) + "/image-builder/" +
                                            std::to_string(started["platform_build_id"].get<int64_t>()) + "/show")
                    .json()["data"];
  EXPECT_EQ(record["name"], "webapp");
  EXPECT_EQ(record["tags"][0]["name"], "v1");
  const std::string rewritten = "FROM harbor.sandbox.local/vantorel/ubuntu:22.04\nRUN apt-get update\nCMD [\"bash\"]\n";
  EXPECT_EQ(record["tags"][0]["dockerfile"], rewritten);

  auto status = ok(regionArgs("status", started));
  EXPECT_EQ(status["is_terminal"], false);
  // Either state is right, depending on how much of the 1.5 seconds the CLI calls have used.
  EXPECT_TRUE(status["raw_status"] == "queued" || status["raw_status"] == "building") << status;
  EXPECT_EQ(status["status"]["id"], started["build_id"]);

  auto done = wait(started);
  EXPECT_EQ(done["raw_status"], "success");
  EXPECT_EQ(done["is_success"], true);
  EXPECT_EQ(done["timed_out"], false);
  // Only a lower bound, since the time taken to launch the CLI shifts the polls against the job's
  // end.
  EXPECT_GE(done["attempts"].get<int>(), 2);
  EXPECT_EQ(done["info"]["dockerfile"], rewritten);
  EXPECT_EQ(done["info"]["image"], "harbor.sandbox.local/tenant-6f1c2a3b/webapp:v1");
  // One step for each of the three Dockerfile instructions. The array counts from 0 and the step
  // text from 1, so element 1 reads "Step 2/3".
  EXPECT_EQ(done["info"]["steps"].size(), 3u);
  EXPECT_EQ(done["info"]["steps"][1], "Step 2/3 : RUN apt-get update");

  // A build without a connection configuration gets the default one on save.
  auto saved = ok(saveArgs(started));
  EXPECT_EQ(saved["platform_build_id"], started["platform_build_id"]);
  EXPECT_EQ(saved["image"]["name"], "webapp");
  EXPECT_EQ(saved["image"]["tags"], nlohmann::json::parse(R"(["v1"])"));
  EXPECT_EQ(saved["image"]["access_status"], 1);
  EXPECT_EQ(saved["image"]["connection_types"], nlohmann::json::parse(R"(["console"])"));
  // Counts every request logged so far, so another save placed above this line could change the
  // number.
  EXPECT_EQ(requestsTo("/histories/debug"), 1);

  auto listed = ok({"image", "list", "--name", "webapp"});
  ASSERT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["images"][0]["id"], saved["image"]["id"]);
  EXPECT_EQ(listed["images"][0]["tags"], nlohmann::json::parse(R"(["v1"])"));

  // The saved image is a base image of the registry now, and a second tag
  // adds to the same catalogue entry.
  setBuildPolicy(R"({"kind":"build","seconds":0})");
  // The base image is the one saved above and already carries the registry host, so this build
  // depends on that save having worked.
  auto next = start("webapp", "v2", "FROM harbor.sandbox.local/tenant-6f1c2a3b/webapp:v1\nRUN true\n");
  EXPECT_EQ(wait(next)["raw_status"], "success");
  auto again = ok({"image", "build", "save", "--platform-build-id",
                   std::to_string(next["platform_build_id"].get<int64_t>()), "--platform-tag-id",
                   std::to_string(next["platform_tag_id"].get<int64_t>()), "--conn-config",
                   R"({"ssh":{"param":[]},"console":{"param":[]}})"});
  // The same id shows that the second save extended the entry named webapp instead of adding
  // another.
  EXPECT_EQ(again["image"]["id"], saved["image"]["id"]);
  // Arrays compare in order: ssh was passed first, but console comes back first.
  EXPECT_EQ(again["image"]["connection_types"], nlohmann::json::parse(R"(["console","ssh"])"));
  EXPECT_EQ(ok({"image", "list", "--name", "webapp"})["images"][0]["tags"], nlohmann::json::parse(R"(["v1","v2"])"));
}

TEST_F(SandboxImageBuild, ContextFilesAreUploadedRegisteredAndBuilt) {
  // Eight characters and a newline make the 9 bytes expected below.
  const std::string source = writeFile("main.py", "print(1)\n");
  // Each file is given as local path, colon, then its place in the build context. Placing it at
  // app/main.py is what lets COPY app find its source.
  auto started = ok({"image", "build", "start", "--name", "pyapp", "--tag", "v1", "--dockerfile",
                     "FROM python:3.11\nCOPY app /srv/app\n", "--files", source + ":app/main.py"});
  const auto file = started["prepared"]["files"][0];
  EXPECT_EQ(file["name"], "main.py");
  EXPECT_EQ(file["path"], "app/main.py");
  EXPECT_EQ(file["size"], 9);
  // Kept to show later that the builder received the very object that was uploaded.
  const std::string address = file["address"];
  EXPECT_FALSE(address.empty());

  auto done = wait(started);
  EXPECT_EQ(done["raw_status"], "success") << done;
  EXPECT_EQ(done["info"]["files"][0]["path"], "app/main.py");
  EXPECT_EQ(done["info"]["files"][0]["address"], address);

  // Registering a file that never reached the object store is refused.
  const std::string tag = std::to_string(started["platform_tag_id"].get<int64_t>());
  auto unknown = sandbox.platform("POST", "/api/tenant/" + std::string(kSandboxTenant) + "/image-builder/files/store",
                                  R"({"tag_id":)" + tag +
                                      R"(,"parent":"","files":[{"name":"x.py","size":1,"type":"text/x-python","path":"","address":"image_build_files/none/x.py"}]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["message"], "files[0] 未上传到对象存储: image_build_files/none/x.py");
}

TEST_F(SandboxImageBuild, FailedBuildsCannotBeSaved) {
  setBuildPolicy(R"({"kind":"build","outcome":"failure","reason":"构建节点磁盘空间不足"})");
  auto started = start("broken", "v1", "FROM ubuntu:22.04\n");
  auto done = wait(started);
  EXPECT_EQ(done["raw_status"], "failed");
  EXPECT_EQ(done["is_terminal"], true);
  EXPECT_EQ(done["is_success"], false);
  // The policy names no duration, and the first poll already finds the build finished.
  EXPECT_EQ(done["attempts"], 1);
  EXPECT_EQ(done["info"]["reason"], "构建节点磁盘空间不足");
  EXPECT_EQ(done["info"]["steps"], nlohmann::json::array());
  // The refusal quotes the region's build id, although save was given the platform's ids.
  const std::string history = std::to_string(started["build_id"].get<int64_t>());
  EXPECT_EQ(refused(saveArgs(started)),
            "level=error msg=[400] 构建 " + history + " 的状态是 failed，只有成功的构建才能保存\n");
  EXPECT_EQ(ok({"image", "list", "--name", "broken"})["total"], 0);
}

// The builder reads the Dockerfile as a real build would and fails the
// build on what would break it, whatever the job policy says.
TEST_F(SandboxImageBuild, DockerfileFaultsFailTheBuild) {
  struct Case {
    std::string dockerfile;
    std::string reason;
  };
  // Each Dockerfile has one fault, and the reason names its line. The nginx case is written
  // without a registry host but reported with one, so the lookup uses the rewritten name.
  const std::vector<Case> cases = {
      {"FROM ubuntu:22.04\nCOPY app.py /srv/\n", "Dockerfile 第 2 行: COPY 的源 app.py 不在构建上下文中"},
      {"FROM vantorel/nginx:1.0\n", "Dockerfile 第 1 行: 基础镜像 harbor.sandbox.local/vantorel/nginx:1.0 不在镜像仓库中"},
      {"RUN echo\nFROM ubuntu\n", "Dockerfile 第 1 行: 第一条指令必须是 FROM（ARG 除外）"},
      {"FROM ubuntu\nRUNN echo\n", "Dockerfile 第 2 行: 未知指令 RUNN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dockerfile);
    // The cases share one name and tag, so starting a build again under the same pair must be
    // accepted.
    auto done = wait(start("faulty", "v1", c.dockerfile));
    EXPECT_EQ(done["raw_status"], "failed");
    EXPECT_EQ(done["info"]["reason"], c.reason);
  }
}

TEST_F(SandboxImageBuild, WaitStopsAfterItsAttempts) {
  // Far longer than the single attempt below, so wait has to give up first. The refusal further
  // down also quotes the state as queued, which needs a job that has not moved on.
  setBuildPolicy(R"({"kind":"build","seconds":60})");
  auto started = start("slow", "v1", "FROM ubuntu:22.04\n");
  auto waited = wait(started, "1");
  EXPECT_EQ(waited["timed_out"], true);
  EXPECT_EQ(waited["attempts"], 1);
  // The build's info comes only with a final state; failed builds do carry it.
  EXPECT_FALSE(waited.contains("info"));
  EXPECT_EQ(refused(saveArgs(started)), "level=error msg=[400] 构建 " +
                                            std::to_string(started["build_id"].get<int64_t>()) +
                                            " 的状态是 queued，只有成功的构建才能保存\n");

  // A stopped build is final and not successful.
  const std::string stopPath = "/region/api/v1/imagebuilder/" + std::to_string(started["build_id"].get<int64_t>()) + "/stop";
  const std::string token = started["region_token"];
  auto stopped = sandbox.request("POST", stopPath, "", {{"Authorization", token}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json()["status"], "stopped");
  // Polling a stopped build again returns its final state, so wait does not run into its limit.
  auto done = wait(started);
  EXPECT_EQ(done["raw_status"], "stopped");
  EXPECT_EQ(done["is_success"], false);
  // Stopping is not repeatable: a build that is already final answers 400.
  EXPECT_EQ(sandbox.request("POST", stopPath, "", {{"Authorization", token}}).status, 400);
}

TEST_F(SandboxImageBuild, Refusals) {
  auto started = start("app", "v1", "FROM ubuntu:22.04\n");
  auto badToken = regionArgs("status", started);
  badToken[6] = "rb-wrong";
  // Region errors show the whole JSON body after the status, while the platform errors below show
  // just the message.
  EXPECT_EQ(refused(badToken), "level=error msg=[401] {\"code\":401,\"message\":\"region token 缺失或无效\"}\n");
  auto unknown = regionArgs("status", started);
  unknown[8] = "999999";
  EXPECT_EQ(refused(unknown),
            "level=error msg=[404] {\"code\":404,\"message\":\"region 构建 999999 不存在\"}\n");
  // The builder only takes payloads the platform handed out.
  auto forged = sandbox.request("POST", "/region/api/v1/imagebuilder/create",
                                "--b\r\nContent-Disposition: form-data; name=\"payload\"\r\n\r\neyJ4IjoxfQ==\r\n--b--\r\n",
                                {{"Authorization", started["region_token"].get<std::string>()},
                                 {"Content-Type", "multipart/form-data; boundary=b"}});
  // The request carries this build's real token, so the 400 is about the payload and not the 401
  // seen above.
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(forged.json()["message"], "payload 无效或不是平台签发的");

  // The build is looked up before the tag, so an unknown build is what gets reported here. The
  // next case uses a real build to reach the tag check.
  EXPECT_EQ(refused({"image", "build", "save", "--platform-build-id", "999999", "--platform-tag-id", "1"}),
            "level=error msg=[404] 镜像构建 999999 不存在\n");
  EXPECT_EQ(refused({"image", "build", "save", "--platform-build-id",
                     std::to_string(started["platform_build_id"].get<int64_t>()), "--platform-tag-id", "999999"}),
            "level=error msg=[404] 镜像构建标签 999999 不存在\n");

  // Without a registry nothing is built.
  ASSERT_EQ(sandbox.request("POST", "/_sandbox/reset").status, 200);
  // The reset dropped the registry made in SetUp. The message has no [status] in front, and the
  // count below confirms that no store request was sent.
  EXPECT_EQ(refused({"image", "build", "start", "--name", "app", "--tag", "v1", "--dockerfile", "FROM x\n"}),
            "level=error msg=镜像仓库未开通，不允许执行镜像构建\n");
  EXPECT_EQ(requestsTo("/image-builder/store"), 0);
}

}  // namespace
}  // namespace vantorel::testing
