// The API trace (VANTOREL_DEBUG=api) over a whole working session against
// the real sandbox: the README's authoring chain, an image build, and every
// command that receives or sends a secret (JWT, registry robot secret,
// region and messaging tokens, the deduction certificate, the signed
// resource and detection payloads, a VM password, presigned signatures).
// Everything the runs write to stderr is searched for each secret and for
// every 5-character piece of it; the trace keeps its shape while doing so.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>

#include "minimal_pdf.hpp"
#include "sandbox_fixture.hpp"

namespace vantorel::testing {
namespace {

// The JWT of this test: no piece of it is a word the trace uses anyway
// (the fixture's default token holds "token").
constexpr const char* kJwt = "Jq7ZxW2vRm9KpL4sNc8TfY3hGd6BbE1uQ5rVy0Hn";

class TraceSecrets : public SandboxCliTest {
 protected:
  TraceSecrets() : SandboxCliTest({}, kJwt) {}

  void SetUp() override {
    SandboxCliTest::SetUp();
    env["VANTOREL_DEBUG"] = "api";
  }

  /// Runs a step that must succeed; keeps what it wrote to stderr.
  nlohmann::json step(const std::vector<std::string>& args) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\nstderr: " << r.err;
    traces_.push_back({::testing::PrintToString(args), r.err});
    public_ += r.out;
    if (args.front() == "auth" && args.at(1) == "logout") return nullptr;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.out;
    return doc.is_object() ? doc["data"] : nlohmann::json();
  }

  void secret(const std::string& what, const nlohmann::json& value) {
    ASSERT_TRUE(value.is_string()) << what << ": " << value;
    const std::string text = value;
    ASSERT_GE(text.size(), 8u) << what;
    secrets_[what] = text;
  }

  std::string writeFile(const std::string& name, const std::string& content) {
    const auto path = home() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  struct Trace {
    std::string command;
    std::string err;
  };
  std::vector<Trace> traces_;
  std::map<std::string, std::string> secrets_;
  /// What the session shows anyway: the commands' output and the requests
  /// the sandbox received; the secrets are cut out of it before use.
  std::string public_;
};

/// The value of the `signature` parameter of a presigned address.
std::string signatureOf(const nlohmann::json& url) {
  const std::string text = url.is_string() ? url.get<std::string>() : "";
  const auto at = text.find("signature=");
  if (at == std::string::npos) return {};
  return text.substr(at + 10, text.find('&', at) - at - 10);
}

/// As a form encoder writes it.
std::string formEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST_F(TraceSecrets, NoSecretNorAnyPieceOfOneReachesTheTrace) {
  const std::string tenant = kSandboxTenant;
  env.erase("VANTOREL_JWT_TOKEN");
  env.erase("VANTOREL_TENANT_UUID");
  secret("JWT", kJwt);

  // The README's main job: authoring, a converted document, publishing.
  step({"auth", "login", "--jwt-token", kJwt, "--tenant-uuid", tenant});
  step({"auth", "status"});
  const std::string course = id(step({"course", "create", "--name", "Linux 运维入门", "--period", "8"}));
  const std::string chapter1 = id(step({"chapter", "create", "--name", "第一章", "--course-id", course}));
  const std::string chapter2 = id(step({"chapter", "create", "--name", "第二章", "--course-id", course}));
  step({"chapter", "reorder", course, "--ids", chapter2 + "," + chapter1});
  const std::string scenario =
      id(step({"scenario", "create", "--name", "文件与权限", "--chapter-id", chapter1, "--duration", "45"}));
  const std::string element =
      id(step({"element", "init", "--scenario-id", scenario, "--type", "training", "--name", "实训"}));
  step({"element", "update", element, "--type", "training", "--content",
        R"({"knowledge":[{"name":"chmod","describe":"修改权限","order":"1"}]})"});
  step({"element", "create-or-update-learn-material", "--file", writeFile("handout.pdf", minimalPdf(2)),
        "--scenario-id", scenario, "--name", "讲义"});
  const std::string task = id(step({"task", "create", "--element-id", element, "--name", "只读文件", "--layer", "1"}));
  const std::string condition =
      id(step({"task", "condition", "create", "--element-id", element, "--task-id", task, "--name", "文件只读",
               "--type", "0", "--layer", "1", "--score", "10", "--script", R"({"cmd":"true"})"}));
  const std::string resource =
      id(step({"resource", "course", "create", course, "--name", "ubuntu-lab", "--image-name", "ubuntu",
               "--image-tag", "22.04", "--connections", "ssh", "--identifier", "container", "--cpu", "1",
               "--memory", "2048"}));
  step({"course", "publish", course, "--name", "Linux 运维入门", "--description", "第一版"});
  step({"course", "get", course});

  // An image build: the registry's robot account, the builder's token.
  secret("registry robot secret", step({"registry", "create"})["account"]["secret"]);
  secret("registry robot secret (account)", step({"registry", "account"})["secret"]);
  const std::string dockerfile = writeFile("Dockerfile", "FROM vantorel/ubuntu:22.04\nCOPY hello.sh /hello.sh\n");
  auto started = step({"image", "build", "start", "--name", "linux-lab", "--tag", "v1", "--dockerfile",
                       "@" + dockerfile, "--files", writeFile("hello.sh", "#!/bin/sh\necho hello\n")});
  secret("region builder token", started["region_token"]);
  const std::vector<std::string> builder = {"--region-url", started["region_url"], "--region-token",
                                            started["region_token"], "--build-id",
                                            std::to_string(started["build_id"].get<int64_t>())};
  auto status = std::vector<std::string>{"image", "build", "status"};
  status.insert(status.end(), builder.begin(), builder.end());
  step(status);
  auto wait = std::vector<std::string>{"image", "build", "wait", "--poll-interval-seconds", "1", "--max-attempts", "30"};
  wait.insert(wait.end(), builder.begin(), builder.end());
  step(wait);
  step({"image", "build", "save", "--platform-build-id", std::to_string(started["platform_build_id"].get<int64_t>()),
        "--platform-tag-id", std::to_string(started["platform_tag_id"].get<int64_t>())});
  step({"image", "list", "--name", "linux-lab"});

  // A lab: every document and token the platform hands out, and every
  // region command that sends one on.
  const std::string classroom = std::to_string(step({"scenario", "preview", scenario})["classroom_id"].get<int64_t>());
  const std::string uuid = step({"playground", "init", "--business-id", classroom, "--content-id", element})["uuid"];
  auto catalog = step({"playground", "catalog", "--business-id", classroom});
  const std::string regionBase = catalog["base_url"];
  const std::string vrToken = catalog["vr_manager"]["token"];
  const std::string remoteToken = catalog["remote_cmd"]["token"];
  secret("vr_manager token", vrToken);
  secret("remote_cmd token", remoteToken);
  const std::string cert =
      step({"playground", "deduction", "cert", "--content-resource-id", resource, "--business-id", classroom})["cert"];
  secret("deduction cert", cert);
  const std::string content =
      step({"playground", "payload", "--business-id", classroom, "--content-resource-ids", resource})["content"];
  secret("resource payload", content);
  secret("resource payload (by uuid)", step({"playground", "vr-payload", "--uuid", uuid})["content"]);
  auto ws = step({"playground", "ws-payload", "--business-id", classroom});
  secret("messaging token", ws[0]["token"]);
  const std::string detectPayload =
      step({"playground", "detect-payload", "--uuid", uuid, "--condition-id", condition})["payload"];
  secret("detection payload", detectPayload);

  const std::vector<std::string> vr = {"--base-url", regionBase, "--token", vrToken};
  auto resourceStep = [&](const std::string& verb) {
    std::vector<std::string> args = {"region", "resource", verb, "--content-base64", content, "--cert", cert};
    args.insert(args.end(), vr.begin(), vr.end());
    return step(args);
  };
  const std::string vm = resourceStep("create")["uuid"];
  resourceStep("status");
  secret("VM password", resourceStep("conn")["password"]);
  step({"region", "remote-cmd", "execute", "--uuid", vm, "--content", "ls /", "--user-id", "1", "--base-url",
        regionBase, "--token", remoteToken});
  std::vector<std::string> detect = {"region", "detect", "start", "--content-base64", detectPayload};
  detect.insert(detect.end(), vr.begin(), vr.end());
  step(detect);
  step({"playground", "detect-wait", "--uuid", uuid, "--condition-id", condition, "--base-url", regionBase, "--token",
        vrToken, "--business-id", classroom, "--user-id", "1", "--timeout", "30"});
  resourceStep("stop");

  // Presigned addresses: the signature of an upload and of a download.
  auto grant = step({"s3", "get-put-url", "--business-type", "upload_course_make_ppt", "--file-name", "a.pdf",
                     "--file-size", "5"});
  secret("presigned upload signature", signatureOf(grant["url"]));
  const std::string putURL = grant["url"];
  ASSERT_EQ(sandbox.request("PUT", putURL.substr(sandbox.url().size()), "hello", {{"Content-Type", "application/pdf"}})
                .status,
            200);
  secret("presigned download signature",
         signatureOf(step({"s3", "get-url", "--get-url", grant["get_url"], "--business-type", "x"})));
  step({"auth", "logout"});

  // The messaging connect token the detection wait was given, and the
  // presigned signatures the uploads used, asked of the sandbox itself.
  auto channel = sandbox.request("POST", "/messaging/channel", R"({"user_id":"1"})",
                                 {{"Authorization", ws[0]["token"].get<std::string>()},
                                  {"Content-Type", "application/json"}});
  ASSERT_EQ(channel.status, 200) << channel.body;
  secret("messaging connect token", channel.json()["data"]["connect_token"]);

  for (const auto& entry : sandbox.request("GET", "/_sandbox/requests").json()) {
    for (const char* member : {"path", "query", "body"}) public_ += "\n" + entry.value(member, "");
  }
  for (const auto& [what, value] : secrets_) {
    for (const std::string& form : {value, formEncoded(value)}) {
      for (std::size_t at; (at = public_.find(form)) != std::string::npos;) public_.replace(at, form.size(), "\n");
    }
  }

  // A piece counts when it shows in a trace but nowhere in what the session
  // shows publicly: "regio" of a "region-..." token is also in every
  // region URL, and a few hex digits of a token can be those of an id.
  std::size_t lines = 0;
  for (const auto& trace : traces_) {
    // One JSON object per line, whatever was masked in it.
    std::size_t start = 0;
    for (std::size_t end; (end = trace.err.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = trace.err.substr(start, end - start);
      ++lines;
      // Trace entries and the progress lines of the conversion and the build.
      EXPECT_TRUE(line.starts_with("{") && nlohmann::json::accept(line)) << trace.command << "\n" << line;
    }
    EXPECT_EQ(start, trace.err.size()) << trace.command << ": the last line is unterminated";
    // Presigned addresses the test cannot see (the uploads' own) are masked too.
    for (auto at = trace.err.find("signature="); at != std::string::npos; at = trace.err.find("signature=", at + 1))
      EXPECT_EQ(trace.err.substr(at + 10, 3), "***") << trace.command << ": " << trace.err.substr(at, 60);
    for (const auto& [what, value] : secrets_) {
      for (std::size_t at = 0; at + 5 <= value.size(); ++at) {
        const std::string piece = value.substr(at, 5);
        const auto found = trace.err.find(piece);
        if (found == std::string::npos || public_.find(piece) != std::string::npos) continue;
        ADD_FAILURE() << what << ": the piece \"" << piece << "\" at " << at << " shows in the trace of "
                      << trace.command << ":\n"
                      << trace.err.substr(found < 80 ? 0 : found - 80, 200);
        break;
      }
    }
  }
  EXPECT_GT(lines, 100u);
}

}  // namespace
}  // namespace vantorel::testing
