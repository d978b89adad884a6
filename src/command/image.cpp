/*
 * Builds the records of the image commands: catalogue listing, flavors, saving an image, and the
 * nested build commands. Leaves made with the platform helpers are handed a client for their call.
 * Build status and build wait instead take a region URL and token as flags, which is why they
 * create the build service on a null client. imageGroupCommands joins all of these with the start
 * and save leaves and lays the assistant notes over them.
 */
#include "api/image.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "service/image_builder.hpp"

namespace vantorel::command {
namespace {

CommandSpec imageListCommand() {
  return platformLeaf("list", "镜像列表", {},
                      {
                          intFlag("page", "页码", "1"),
                          intFlag("page-size", "每页数量", "20"),
                          stringFlag("name", "按名称过滤"),
                          intFlag("images-type", "镜像类型 (100=全部,0=容器,1=虚拟机)", "100"),
                      },
                      [](const api::Client& c, const Ids&, const Invocation& in) {
                        // Without the flag on the command line the API constant goes out, not the
                        // "100" declared above, so the two have to be kept equal for the help text
                        // to stay true.
                        const int64_t type = in.isSet("images-type") ? in.integer("images-type") : api::kAllImageTypes;
                        return c.ImageList(in.integer("page"), in.integer("page-size"), in.string("name"), type);
                      });
}

CommandSpec imageFlavorsCommand() {
  return platformLeaf(
      "flavors", "列出镜像可用规格", {}, {intFlag("type", "镜像类型 (0=容器,1=虚拟机)", "0")},
      [](const api::Client& c, const Ids&, const Invocation& in) { return c.ImageFlavors(in.integer("type")); },
      {"family"});
}

CommandSpec imageSaveCommand() {
  return platformAction(
      "save", "保存镜像", {},
      {
          required(stringFlag("image-name", "镜像名称（必填）")),
          required(stringFlag("image-tag", "镜像标签（必填）")),
          textOrFile(stringFlag("conn-config", "连接配置（JSON 字符串）", std::string(api::kDefaultConnConfig))),
          stringFlag("min-flavor", "最小规格配置，如 1CPU_2048M、4CPU_8192M", std::string(api::kDefaultMinFlavor)),
      },
      [](const api::Client& c, const Ids&, const Invocation& in) -> Status {
        // The value may be the JSON itself or an @path, so it is resolved before the check, which
        // then sees the very text that ImageSave sends.
        auto connConfig = resolveContent(in.string("conn-config"));
        if (!connConfig) return std::unexpected(connConfig.error());
        if (auto ok = api::ValidateConnConfig(*connConfig); !ok) output::Fail(ok.error().text);
        const std::string& minFlavor = in.string("min-flavor");
        // Both checks stand before the request, so a malformed configuration or flavor ends the
        // command without a call to the platform. They rely on output::Fail not returning: nothing
        // else keeps a rejected value from reaching ImageSave.
        if (auto ok = api::ValidateImageMinFlavor(minFlavor); !ok) output::Fail(ok.error().text);
        printOrFail(c.ImageSave(in.string("image-name"), in.string("image-tag"), *connConfig, minFlavor));
        return {};
      });
}

// Flags that build status and build wait have in common. The vector is returned by value, so wait
// can append its own three flags without status gaining them.
std::vector<FlagSpec> regionBuildFlags() {
  return {
      required(stringFlag("region-url", "region 接口地址（必填）")),
      required(stringFlag("region-token", "region 访问 token（必填）")),
      required(intFlag("build-id", "region 构建任务 ID（必填）")),
      stringFlag("status-api", "状态接口路径（可选，默认使用标准路径）"),
  };
}

CommandSpec imageBuildStatusCommand() {
  return leaf("status", "查询镜像构建状态", regionBuildFlags(), [](Invocation& in) -> Status {
    const service::ImageBuildService builds(nullptr);
    auto result = builds.QueryBuildStatus(in.string("region-url"), in.string("region-token"), in.integer("build-id"),
                                          in.string("status-api"));
    // FailErr has to end the command here, because the next line dereferences result, which holds
    // no value after a failure.
    if (!result) output::FailErr(result.error());
    output::OK(result->toJSON());
    return {};
  });
}

CommandSpec imageBuildWaitCommand() {
  auto flags = regionBuildFlags();
  flags.push_back(stringFlag("info-api", "详情接口路径（可选，默认使用标准路径）"));
  flags.push_back(intFlag("poll-interval-seconds", "轮询间隔秒数", "5"));
  // With the defaults, 240 checks at 5 second intervals make the command give up after about 20
  // minutes (240 x 5 = 1200 s), not counting the time of the requests.
  flags.push_back(intFlag("max-attempts", "最大轮询次数", "240"));
  return leaf("wait", "等待镜像构建完成，并在终态后返回完整构建信息", std::move(flags), [](Invocation& in) -> Status {
    const service::ImageBuildService builds(nullptr);
    auto result = builds.WaitBuild(in.string("region-url"), in.string("region-token"), in.integer("build-id"),
                                   in.string("status-api"), in.string("info-api"), in.integer("poll-interval-seconds"),
                                   in.integer("max-attempts"));
    // Covers only what WaitBuild itself returns as an error. The notes below list `is_success` and
    // `timed_out` among the result's members, so a script has to read the printed JSON to learn
    // how the build ended.
    if (!result) output::FailErr(result.error());
    output::OK(result->toJSON());
    return {};
  });
}

}  // namespace

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kListArgs[] = {{"images-type", "100 = all, 0 = container, 1 = virtual machine."}};
constexpr ArgumentNote kFlavorArgs[] = {{"type", "0 = container, 1 = virtual machine."}};
constexpr ArgumentNote kSaveArgs[] = {
    {"conn-config", "Connection configuration: connection type (console, ssh, vnc, ...) to its `param` list."},
    {"min-flavor", "Smallest flavor, <CPU>CPU_<memory>M, e.g. 1CPU_2048M."},
};
// One table for two commands: build status declares only the first four of these flags, and the
// last three apply to build wait.
constexpr ArgumentNote kRegionArgs[] = {
    {"region-url", "`region_url` from image_build_start."},
    {"region-token", "`region_token` from image_build_start."},
    {"build-id", "`build_id` from image_build_start."},
    {"status-api", "`status_api` from image_build_start, when it gave one."},
    {"info-api", "`info_api` from image_build_start, when it gave one."},
    {"poll-interval-seconds", "Seconds between status checks."},
    {"max-attempts", "How many status checks before giving up."},
};
// Keyed by the path below the group, so "build status" is the status leaf inside build. Renaming a
// command means renaming its key here. Build start and build save have no row because their
// records carry their notes already.
constexpr LeafNotes kImageNotes[] = {
    {"list", {"The image catalogue, a page at a time: `images` (each with `id`, `name`, `tags`) and `total`.", kListArgs}},
    {"flavors", {"The CPU/memory flavors images can run with.", kFlavorArgs}},
    {"save", {"Adds an image from the registry to the catalogue.", kSaveArgs}},
    {"build status", {"One look at an image build on the region builder: `raw_status`, `is_terminal`.", kRegionArgs}},
    {"build wait",
     {"Waits until an image build ends (progress is reported) and returns its final state: `raw_status` "
      "(success or failed), `is_success`, `timed_out` and the build `info`. Next: image_build_save.",
      kRegionArgs}},
};

}  // namespace

std::vector<CommandSpec> imageGroupCommands() {
  // The manual page names a group's children in the order they have here.
  return withNotes(kImageNotes, {
      imageListCommand(),
      imageFlavorsCommand(),
      imageSaveCommand(),
      group("build", "镜像构建任务管理",
            {
                imageBuildStartCommand(),
                imageBuildStatusCommand(),
                imageBuildWaitCommand(),
                imageBuildSaveCommand(),
            }),
  });
}

}  // namespace vantorel::command
