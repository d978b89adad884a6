/*
 * Decides how much of the command tree a command line needs, builds that much from a table of
 * groups and runs it, built-ins first and the general runner second. Execute reads the raw
 * arguments before any parsing, so its choice of tree has to hold everything the later parse may
 * enter. The remaining functions are the pieces command tables are made of: flag constructors,
 * modifiers that wrap them, and leaf builders whose closures check arguments, obtain a client
 * through the replaceable resolver, parse ids and then call the leaf's own body.
 */
#include "command/root.hpp"

#include "command/builtin.hpp"
#include "command/groups.hpp"
#include "config/config.hpp"
#include "output/output.hpp"

namespace vantorel::command {

namespace {

// The table holds function pointers, so it builds nothing itself; a group's commands come into
// being when buildRoot calls its pointer.
struct GroupEntry {
  std::string_view name;
  std::string_view usage;
  std::vector<CommandSpec> (*commands)();
};

// In the order the root help lists them.
const GroupEntry kGroups[] = {
    {"auth", "认证管理", authGroupCommands},
    {"tenant", "租户管理", tenantGroupCommands},
    {"registry", "镜像仓库管理", registryGroupCommands},
    {"course", "课程管理", courseGroupCommands},
    {"resource", "资源管理", resourceGroupCommands},
    {"chapter", "章节管理", chapterGroupCommands},
    {"scenario", "小节管理", scenarioGroupCommands},
    {"element", "内容元素管理", elementGroupCommands},
    {"task", "任务管理", taskGroupCommands},
    {"s3", "S3 文件上传管理", s3GroupCommands},
    {"asset", "资源文件管理", assetGroupCommands},
    {"image", "镜像管理", imageGroupCommands},
    {"playground", "实训环境管理", playgroundGroupCommands},
    {"region", "Region 资源服务（vr/catalog 动态端点）", regionGroupCommands},
};

/// The root with the group `onlyGroup` (every group when empty) built whole
/// and the others left out; with `bare`, every group by name and usage alone.
CommandSpec buildRoot(std::string_view onlyGroup, bool bare) {
  CommandSpec root;
  root.name = "vantorel-cli";
  root.usage = "岚桉课堂 CLI";
  root.description = "岚桉课堂命令行工具，提供课程、章节、小节、内容元素、实训任务与任务条件的 CRUD 操作。";
  root.flags = {
      stringFlag("jwt-token", "JWT Token（覆盖配置文件和环境变量）"),
      stringFlag("tenant-uuid", "租户 UUID（覆盖配置文件和环境变量）"),
  };
  root.version = VANTOREL_VERSION;
  root.footer = "\n\nUse \"vantorel-cli help <command>\" for more information about a command.";
  for (const GroupEntry& entry : kGroups) {
    if (!bare && !onlyGroup.empty() && entry.name != onlyGroup) continue;
    root.children.push_back(group(std::string(entry.name), std::string(entry.usage),
                                  bare ? std::vector<CommandSpec>{} : entry.commands()));
  }
  return root;
}

/// The group named `word`, or null.
const GroupEntry* findGroup(std::string_view word) {
  for (const GroupEntry& entry : kGroups) {
    if (entry.name == word) return &entry;
  }
  return nullptr;
}

}  // namespace

CommandSpec rootCommand(std::string_view onlyGroup) { return buildRoot(onlyGroup, false); }

CommandSpec bareRootCommand() { return buildRoot({}, true); }

// The returned view comes from kGroups rather than argv, so it stays valid for the whole run.
// Index 0 is the program's own name.
std::string_view namedGroup(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return {};
    // A lone "-" is one character long, so it counts as a word here, matches no group and gives
    // the empty result.
    if (word.size() > 1 && word.front() == '-') {
      // Only the root's own value flags are passed over; anything else
      // before the group (--help, --version, a mistake) gets the whole tree.
      if (word == "--jwt-token" || word == "--tenant-uuid") {
        // The value is a word of its own and must not be read as a group: in `--jwt-token course
        // task list` the word "course" is skipped and "task" is returned. With the value missing,
        // i runs past argc and the loop ends with the empty result.
        ++i;
      } else if (!word.starts_with("--jwt-token=") && !word.starts_with("--tenant-uuid=")) {
        return {};
      }
      continue;
    }
    const GroupEntry* entry = findGroup(word);
    return entry != nullptr ? entry->name : std::string_view{};
  }
  return {};
}

// The scan includes flag values, so `--jwt-token course` also asks for the whole tree. A needless
// yes costs start-up time, whereas a wrong no would leave a group without its commands.
bool needsGroupCommands(int argc, const char* const* argv) {
  if (argc > 1 && isBuiltin(argv[1])) return true;
  for (int i = 1; i < argc; ++i) {
    if (findGroup(argv[i]) != nullptr) return true;
  }
  return false;
}

Status Execute(int argc, const char* const* argv) {
  // Building the other groups' commands would be most of the start-up work
  // of a command that runs no request; a command line that names no group
  // (the root's help, --version, a mistake) needs none of them.
  const std::string_view named = namedGroup(argc, argv);
  // For example, `course list` builds the course group alone, while `--help course` gets an empty
  // name from namedGroup, is caught by the scan for group names and builds all groups.
  const CommandSpec root = !named.empty()                   ? rootCommand(named)
                           : needsGroupCommands(argc, argv) ? rootCommand()
                                                            : bareRootCommand();
  if (auto done = runBuiltin(root, argc, argv)) return *done;
  return run(root, argc, argv);
}

// Returned by reference, so an assignment through it changes the resolver for later calls. Leaves
// fetch it when they run, not when the tree is built, so a replacement still reaches existing
// commands.
ClientResolver& resolveClient() {
  static ClientResolver resolver = defaultResolveClient;
  return resolver;
}

Result<ClientPtr> defaultResolveClient(const Invocation& invocation) {
  auto merged = config::Resolve(invocation.rootFlag("jwt-token"), invocation.rootFlag("tenant-uuid"));
  if (!merged) return std::unexpected(merged.error());
  // The token is tested first, so with both settings missing the message names the token.
  if (merged->JWTToken.empty()) return fail("未配置 JWT Token，请先运行 auth login 或设置 VANTOREL_JWT_TOKEN 环境变量");
  if (merged->TenantUUID.empty()) return fail("未配置租户 UUID，请先运行 auth login 或设置 VANTOREL_TENANT_UUID 环境变量");
  return ClientPtr(api::Client::New(config::BaseURL(), merged->JWTToken, merged->TenantUUID));
}

FlagSpec stringFlag(std::string name, std::string usage, std::string defaultValue) {
  return FlagSpec{.name = std::move(name), .type = FlagType::String, .usage = std::move(usage),
                  .defaultValue = std::move(defaultValue)};
}
FlagSpec intFlag(std::string name, std::string usage, std::string defaultValue) {
  return FlagSpec{.name = std::move(name), .type = FlagType::Int, .usage = std::move(usage),
                  .defaultValue = std::move(defaultValue)};
}
FlagSpec int64Flag(std::string name, std::string usage, std::string defaultValue) {
  return FlagSpec{.name = std::move(name), .type = FlagType::Int64, .usage = std::move(usage),
                  .defaultValue = std::move(defaultValue)};
}
FlagSpec floatFlag(std::string name, std::string usage, std::string defaultValue) {
  return FlagSpec{.name = std::move(name), .type = FlagType::Float, .usage = std::move(usage),
                  .defaultValue = std::move(defaultValue)};
}
// A false default is stored as the empty string, not as "false".
FlagSpec boolFlag(std::string name, std::string usage, bool defaultValue) {
  return FlagSpec{.name = std::move(name), .type = FlagType::Bool, .usage = std::move(usage),
                  .defaultValue = defaultValue ? "true" : ""};
}
FlagSpec intListFlag(std::string name, std::string usage) {
  return FlagSpec{.name = std::move(name), .type = FlagType::IntList, .usage = std::move(usage)};
}
FlagSpec stringListFlag(std::string name, std::string usage, bool splitCommas) {
  return FlagSpec{.name = std::move(name), .type = FlagType::StringList, .usage = std::move(usage),
                  .splitCommas = splitCommas};
}
// The modifiers take the flag by value and return the changed copy, so they nest:
// required(alias(stringFlag("name", usage), "-n")) is a required text flag with one alias.
FlagSpec required(FlagSpec flag) {
  flag.required = true;
  return flag;
}
FlagSpec alias(FlagSpec flag, std::string name) {
  flag.aliases.push_back(std::move(name));
  return flag;
}
FlagSpec filePath(FlagSpec flag) {
  flag.valueKind = FlagValueKind::File;
  return flag;
}
FlagSpec textOrFile(FlagSpec flag) {
  flag.valueKind = FlagValueKind::TextOrFile;
  return flag;
}
FlagSpec choices(FlagSpec flag, std::vector<std::string> values) {
  flag.choices = std::move(values);
  return flag;
}

CommandSpec leaf(std::string name, std::string usage, std::vector<FlagSpec> flags, Action action) {
  CommandSpec def;
  def.name = std::move(name);
  def.usage = std::move(usage);
  def.flags = std::move(flags);
  def.action = std::move(action);
  return def;
}

CommandSpec group(std::string name, std::string usage, std::vector<CommandSpec> children,
                  std::vector<std::string> aliases) {
  CommandSpec def;
  def.name = std::move(name);
  def.usage = std::move(usage);
  def.children = std::move(children);
  def.aliases = std::move(aliases);
  return def;
}

void printOrFail(const Result<api::RawJson>& result) {
  // FailErr has to end the run here: the next line reads the value, which an error result does not
  // have.
  if (!result) output::FailErr(result.error());
  output::OK(result->view());
}

namespace {

// Two names such as chapter_id and scenario_id give "<chapter_id> <scenario_id>"; an empty list
// gives an empty string.
std::string idsUsage(const std::vector<std::string>& idNames) {
  std::string usage;
  for (const auto& name : idNames) usage += (usage.empty() ? "<" : " <") + name + ">";
  return usage;
}

}  // namespace

CommandSpec platformAction(std::string name, std::string usage, std::vector<std::string> idNames,
                           std::vector<FlagSpec> flags, PlatformAction body, std::vector<std::string> aliases) {
  CommandSpec def;
  def.name = std::move(name);
  def.usage = std::move(usage);
  // Must come before the closure below moves idNames away.
  def.argsUsage = idsUsage(idNames);
  def.aliases = std::move(aliases);
  def.flags = std::move(flags);
  def.action = [idNames = std::move(idNames), body = std::move(body)](Invocation& invocation) -> Status {
    if (!idNames.empty()) {
      // This count check is what makes args()[i] valid in the loop below.
      if (auto ok = requireExactArgs(invocation, idNames.size(), invocation.usageLine()); !ok) return ok;
    }
    // Resolved before the ids are parsed, so missing credentials are reported ahead of a malformed
    // id.
    auto client = resolveClient()(invocation);
    if (!client) return std::unexpected(client.error());
    Ids ids;
    for (std::size_t i = 0; i < idNames.size(); ++i) {
      auto id = parseID(invocation.args()[i], idNames[i]);
      if (!id) return std::unexpected(id.error());
      ids.push_back(*id);
    }
    // The client is a shared pointer inside a Result, hence two dereferences. This closure may
    // hold the last owner, so body must not keep the reference after it returns.
    return body(**client, ids, invocation);
  };
  return def;
}

CommandSpec platformLeaf(std::string name, std::string usage, std::vector<std::string> idNames,
                         std::vector<FlagSpec> flags, PlatformCall call, std::vector<std::string> aliases) {
  return platformAction(
      std::move(name), std::move(usage), std::move(idNames), std::move(flags),
      [call = std::move(call)](const api::Client& client, const Ids& ids, const Invocation& invocation) -> Status {
        printOrFail(call(client, ids, invocation));
        return {};
      },
      std::move(aliases));
}

}  // namespace vantorel::command
