#include "coursefile/commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "command/args.hpp"
#include "command/root.hpp"
#include "coursefile/apply.hpp"
#include "coursefile/plan.hpp"
#include "coursefile/platform.hpp"
#include "coursefile/schema.hpp"
#include "coursefile/yaml.hpp"
#include "output/output.hpp"
#include "support/file.hpp"

namespace vantorel::coursefile {
namespace {

using command::CommandSpec;
using command::Invocation;
using OJson = nlohmann::ordered_json;

Result<std::string> readStdin() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("reading standard input: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxDocumentBytes) {
      return fail(fmt::format("reading standard input: the document is larger than {} MiB", kMaxDocumentBytes >> 20));
    }
  }
  return text;
}

/// Writes beside the target and renames, so a failed export never leaves
/// half a file where a good one was.
Status writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return fail(fmt::format("writing {}: {}", path, std::strerror(errno)));
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    return fail(fmt::format("writing {}: {}", path, std::strerror(error)));
  }
  return {};
}

Status exportAction(Invocation& inv) {
  const std::string file = inv.string("output");
  if (inv.boolean("schema")) {
    if (!inv.args().empty()) return fail("export --schema takes no course id");
    const OJson schema = documentJsonSchema();
    if (file.empty()) {
      output::OK(schema);
      return {};
    }
    if (auto ok = writeFileAtomically(file, schema.dump(2) + "\n"); !ok) return ok;
    output::OK(OJson{{"file", file}});
    return {};
  }
  if (auto ok = command::requireExactArgs(inv, 1, "export <course_id>"); !ok) return ok;
  auto client = command::resolveClient()(inv);
  if (!client) return std::unexpected(client.error());
  auto courseID = command::parseID(inv.args()[0], "course_id");
  if (!courseID) return std::unexpected(courseID.error());
  auto course = readPlatformCourse(**client, *courseID);
  if (!course) output::FailErr(course.error());
  const OJson document = courseDocument(*course);
  if (file.empty()) {
    output::OK(document);
    return {};
  }
  const std::string text = "# yaml-language-server: $schema=" + schemaLocation() + "\n" + emitYaml(document);
  if (auto ok = writeFileAtomically(file, text); !ok) return ok;
  OJson out;
  out["course_id"] = *courseID;
  out["file"] = file;
  output::OK(out);
  return {};
}

struct Prepared {
  std::shared_ptr<const Course> course;
  command::ClientPtr client;
  PlanOptions options;
};

Result<Prepared> prepare(Invocation& inv) {
  if (!inv.args().empty()) return fail(fmt::format("{} takes no arguments; name the document with -f", inv.commandPath()));
  auto loaded = loadDocument(inv.string("file"));
  if (!loaded) return std::unexpected(loaded.error());
  auto client = command::resolveClient()(inv);
  if (!client) return std::unexpected(client.error());
  Prepared p;
  p.course = std::make_shared<const Course>(std::move(loaded->course));
  p.client = *client;
  p.options.prune = inv.boolean("prune");
  p.options.asNew = inv.boolean("as-new");
  p.options.baseDir = loaded->baseDir;
  return p;
}

Status planAction(Invocation& inv) {
  auto p = prepare(inv);
  if (!p) return std::unexpected(p.error());
  auto plan = makePlan(*p->client, p->course, p->options);
  if (!plan) output::FailErr(plan.error());
  output::OK(plan->toJson());
  return {};
}

Status applyAction(Invocation& inv) {
  auto p = prepare(inv);
  if (!p) return std::unexpected(p.error());
  auto plan = makePlan(*p->client, p->course, p->options);
  if (!plan) output::FailErr(plan.error());
  auto done = applyPlan(*p->client, *plan);
  if (!done) output::FailErr(done.error());
  output::OK(*done);
  return {};
}

std::vector<command::FlagSpec> documentFlags() {
  using namespace command;
  return {
      required(alias(filePath(stringFlag("file", "课程文档（YAML 或 JSON，- 表示标准输入）")), "-f")),
      boolFlag("prune", "删除文档未提及的平台记录（否则只列出）"),
      boolFlag("as-new", "忽略文档中的 id，创建一门新课程（复制课程或迁移到其他租户）"),
  };
}

}  // namespace

std::vector<CommandSpec> commands() {
  using namespace command;
  CommandSpec exportCommand = leaf("export", "导出课程为 YAML 文档（--schema 输出文档的 JSON Schema）",
                                   {alias(filePath(stringFlag("output", "写入的 YAML 文件（缺省时以 JSON 输出到标准输出）")), "-o"),
                                    boolFlag("schema", "输出课程文档的 JSON Schema (2020-12)")},
                                   exportAction);
  exportCommand.argsUsage = "<course_id>";
  CommandSpec planCommand = leaf("plan", "比较课程文档与平台，列出 apply 将执行的操作（不做修改）", documentFlags(), planAction);
  CommandSpec applyCommand = leaf("apply", "按课程文档创建或更新课程（可重复执行）", documentFlags(), applyAction);
  return {std::move(exportCommand), std::move(planCommand), std::move(applyCommand)};
}

Result<Course> parseDocument(std::string_view text, std::string_view origin) {
  auto value = parseYaml(text);
  if (!value) return fail(fmt::format("reading {}: {}", origin, value.error().text));
  const auto problems = validateDocument(*value);
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return fail("invalid course document: " + joined);
  }
  return readCourse(*value);
}

Result<LoadedDocument> loadDocument(const std::string& path) {
  std::string text;
  LoadedDocument out;
  if (path == "-") {
    auto read = readStdin();
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
    std::error_code ec;
    out.baseDir = std::filesystem::current_path(ec).string();
  } else {
    auto read = readWholeFile(path, kMaxDocumentBytes);
    if (!read) return fail(fmt::format("reading {}: {}", path, read.error().text));
    text = std::move(*read);
    std::error_code ec;
    out.baseDir = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path().string();
  }
  auto course = parseDocument(text, path == "-" ? "standard input" : path);
  if (!course) return std::unexpected(course.error());
  out.course = std::move(*course);
  return out;
}

}  // namespace vantorel::coursefile
