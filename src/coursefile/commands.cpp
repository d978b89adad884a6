/*
 * Turns a course into a document and a document into platform changes, from the command line.
 * Export reads the platform and writes JSON or YAML. Plan and apply both go through prepare, which
 * loads and checks the document and then resolves the client, and through makePlan; only apply
 * goes on to applyPlan. Each action is wrapped by builtin, which parses the words and either shows
 * the help text or runs the action.
 */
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

// Reads in 64 KiB pieces until read returns 0, the end of input. The size is checked after each
// piece, so input that never ends is refused soon after it passes the limit, and a document of
// exactly the limit is accepted.
Result<std::string> readStdin() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // A signal interrupted the call before it read anything, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("reading standard input: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The shift by 20 in the message turns bytes into MiB: 8388608 would print as 8.
    if (text.size() > kMaxDocumentBytes) {
      return fail(fmt::format("reading standard input: the document is larger than {} MiB", kMaxDocumentBytes >> 20));
    }
  }
  return text;
}

/// Writes beside the target and renames, so a failed export never leaves
/// half a file where a good one was.
Status writeFileAtomically(const std::string& path, const std::string& text) {
  // Staying in the target's directory keeps the rename on one file system, and the process id
  // keeps two running exports apart: course.yaml becomes course.yaml.tmp4321 for process 4321.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a late write error, such as a full disk, shows in the stream
    // state before the rename. The destructor would hide it.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return fail(fmt::format("writing {}: {}", path, std::strerror(errno)));
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first because remove may change errno.
    const int error = errno;
    std::remove(temporary.c_str());
    return fail(fmt::format("writing {}: {}", path, std::strerror(error)));
  }
  return {};
}

// The schema branch returns before a client is resolved, so it does not depend on the credentials.
// The other branch reads the whole course before it touches the output file.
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
  // The next line dereferences course, so this relies on FailErr not returning; planAction and
  // applyAction rely on the same.
  if (!course) output::FailErr(course.error());
  const OJson document = courseDocument(*course);
  if (file.empty()) {
    output::OK(document);
    return {};
  }
  // The first line is a YAML comment, which editors using the YAML language server read as the
  // schema's location; it adds nothing to the document's data.
  const std::string text = "# yaml-language-server: $schema=" + schemaLocation() + "\n" + emitYaml(document);
  if (auto ok = writeFileAtomically(file, text); !ok) return ok;
  OJson out;
  out["course_id"] = *courseID;
  out["file"] = file;
  output::OK(out);
  return {};
}

// What plan and apply both need before planning. The course is shared and const, so a holder of
// the pointer keeps it alive but cannot change it.
struct Prepared {
  std::shared_ptr<const Course> course;
  command::ClientPtr client;
  PlanOptions options;
};

// The document is loaded before the client is resolved, so a mistake in the file is reported
// first, even when the credentials are missing too.
Result<Prepared> prepare(Invocation& inv) {
  if (!inv.args().empty()) return fail(fmt::format("{} takes no arguments; name the document with -f", inv.commandPath()));
  auto loaded = loadDocument(inv.string("file"));
  if (!loaded) return std::unexpected(loaded.error());
  auto client = command::resolveClient()(inv);
  if (!client) return std::unexpected(client.error());
  Prepared p;
  // Only the course member is moved out; loaded->baseDir is still read below.
  p.course = std::make_shared<const Course>(std::move(loaded->course));
  p.client = *client;
  p.options.prune = inv.boolean("prune");
  p.options.asNew = inv.boolean("as-new");
  p.options.baseDir = loaded->baseDir;
  return p;
}

// Calls the same makePlan as applyAction with the same options, and stops there.
Status planAction(Invocation& inv) {
  auto p = prepare(inv);
  if (!p) return std::unexpected(p.error());
  auto plan = makePlan(*p->client, p->course, p->options);
  if (!plan) output::FailErr(plan.error());
  output::OK(plan->toJson());
  return {};
}

// Makes a fresh plan from the platform's present state instead of taking the output of an earlier
// plan, so the operations can differ from those listed before.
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

// Both commands must declare these flags, because prepare reads all three by name whichever
// command is running.
std::vector<command::FlagSpec> documentFlags() {
  using namespace command;
  return {
      required(alias(filePath(stringFlag("file", "课程文档（YAML 或 JSON，- 表示标准输入）")), "-f")),
      boolFlag("prune", "删除文档未提及的平台记录（否则只列出）"),
      boolFlag("as-new", "忽略文档中的 id，创建一门新课程（复制课程或迁移到其他租户）"),
  };
}

}  // namespace

namespace {

// The help texts are printed as they stand, so a change to a command's flags or usage has to be
// made here as well as in documentFlags or commands.
constexpr const char* kExportHelp =
    "导出课程为 YAML 文档（--schema 输出文档的 JSON Schema）: the whole course read with the list and\n"
    "get operations; with -o written as YAML to FILE (its first line names the schema for\n"
    "editors), else printed as the document in `data`.\n"
    "\n"
    "Usage: vantorel-cli export <course_id> [-o FILE]\n"
    "       vantorel-cli export --schema [-o FILE]\n"
    "\n"
    "Flags:\n"
    "  -o, --output file   写入的 YAML 文件（缺省时以 JSON 输出到标准输出）\n"
    "      --schema        输出课程文档的 JSON Schema (2020-12)\n";

constexpr const char* kPlanHelp =
    "比较课程文档与平台，列出 apply 将执行的操作（不做修改）: create, update (old -> new),\n"
    "upload, convert, delete and reorder, each with its path in the document, and the\n"
    "records on the platform that the document does not mention.\n"
    "\n"
    "Usage: vantorel-cli plan -f FILE [--prune] [--as-new]\n"
    "\n"
    "Flags:\n"
    "  -f, --file file   课程文档（YAML 或 JSON，- 表示标准输入）\n"
    "      --prune       删除文档未提及的平台记录（否则只列出）\n"
    "      --as-new      忽略文档中的 id，创建一门新课程（复制课程或迁移到其他租户）\n";

constexpr const char* kApplyHelp =
    "按课程文档创建或更新课程（可重复执行）: runs the plan in dependency order over one\n"
    "connection and prints what it did; after a failure, running it again converges.\n"
    "\n"
    "Usage: vantorel-cli apply -f FILE [--prune] [--as-new]\n"
    "\n"
    "Flags:\n"
    "  -f, --file file   课程文档（YAML 或 JSON，- 表示标准输入）\n"
    "      --prune       删除文档未提及的平台记录（否则只列出）\n"
    "      --as-new      忽略文档中的 id，创建一门新课程（复制课程或迁移到其他租户）\n";

/// Parses the words against a root holding the global flags and this
/// command alone; a help flag shows the command's help text.
command::BuiltinCommand builtin(CommandSpec definition, const char* help, command::Action action) {
  command::BuiltinCommand out;
  out.declaration = std::move(definition);
  out.help = help;
  // The closure captures this copy, so it does not refer to the local out after builtin returns.
  const CommandSpec declared = out.declaration;
  out.run = [declared, help, action](const CommandSpec& root, const char* program,
                                     const std::vector<std::string>& words) -> Status {
    for (const auto& word : words) {
      // Words after "--" are plain arguments, so a "-h" there is passed on to the parser and does
      // not show the help.
      if (word == "--") break;
      if (word == "-h" || word == "--help") return output::outWriter()(help);
    }
    CommandSpec only;
    only.name = root.name;
    only.usage = root.usage;
    only.flags = root.flags;
    only.children = {declared};
    // The action is attached only to this temporary tree; the declaration in the table entry stays
    // as it was given.
    only.children.front().action = action;
    // The pointers borrow from program, declared and words, which outlive the call to run. The
    // command name comes second, where the parser looks for a child of the root.
    std::vector<const char*> argv{program, declared.name.c_str()};
    for (const auto& word : words) argv.push_back(word.c_str());
    return command::run(only, static_cast<int>(argv.size()), argv.data());
  };
  return out;
}

}  // namespace

// The flag names declared here must match the names the actions look up, such as "output" and
// "schema" in exportAction.
std::vector<command::BuiltinCommand> commands() {
  using namespace command;
  CommandSpec exportCommand;
  exportCommand.name = "export";
  exportCommand.usage = "导出课程为 YAML 文档（--schema 输出文档的 JSON Schema）";
  exportCommand.argsUsage = "<course_id>";
  exportCommand.flags = {alias(filePath(stringFlag("output", "写入的 YAML 文件（缺省时以 JSON 输出到标准输出）")), "-o"),
                         boolFlag("schema", "输出课程文档的 JSON Schema (2020-12)")};
  CommandSpec planCommand;
  planCommand.name = "plan";
  planCommand.usage = "比较课程文档与平台，列出 apply 将执行的操作（不做修改）";
  planCommand.flags = documentFlags();
  CommandSpec applyCommand;
  applyCommand.name = "apply";
  applyCommand.usage = "按课程文档创建或更新课程（可重复执行）";
  applyCommand.flags = documentFlags();
  std::vector<BuiltinCommand> out;
  out.push_back(builtin(std::move(exportCommand), kExportHelp, exportAction));
  out.push_back(builtin(std::move(planCommand), kPlanHelp, planAction));
  out.push_back(builtin(std::move(applyCommand), kApplyHelp, applyAction));
  return out;
}

// Works in three stages: parse the text, check its shape, then build the Course. The check must
// come before readCourse, which throws if the "course" member is missing. The origin appears only
// in parse errors.
Result<Course> parseDocument(std::string_view text, std::string_view origin) {
  auto value = parseYaml(text);
  if (!value) return fail(fmt::format("reading {}: {}", origin, value.error().text));
  const auto problems = validateDocument(*value);
  if (!problems.empty()) {
    std::string joined;
    // Joins the problems so that one run shows them all: two of them read as "a; b".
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
    // With the error_code overload a failure leaves baseDir empty and does not throw.
    out.baseDir = std::filesystem::current_path(ec).string();
  } else {
    auto read = readWholeFile(path, kMaxDocumentBytes);
    if (!read) return fail(fmt::format("reading {}: {}", path, read.error().text));
    text = std::move(*read);
    std::error_code ec;
    // Made absolute before the file name is cut off: docs/a.yaml read from /work gives /work/docs.
    out.baseDir = std::filesystem::absolute(std::filesystem::path(path), ec).parent_path().string();
  }
  auto course = parseDocument(text, path == "-" ? "standard input" : path);
  if (!course) return std::unexpected(course.error());
  out.course = std::move(*course);
  return out;
}

}  // namespace vantorel::coursefile
