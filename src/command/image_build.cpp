/*
 * Defines the two ends of a platform image build: start sends a Dockerfile and context files to
 * the build service, and save turns the finished build into a catalogue image. Both actions
 * resolve the client first, then the text arguments that may come from a file, then call
 * ImageBuildService and print its result as JSON. The platform ids that start prints are the input
 * of save, with build wait run in between to learn that the build succeeded.
 */
#include "api/image.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "service/image_build_save.hpp"
#include "service/image_build_start.hpp"
#include "service/image_builder.hpp"

namespace vantorel::command {
namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kStartArgs[] = {
    {"name", "Image name (lower case, digits, - and _), also the catalogue name after image_build_save."},
    {"tag", "Image tag, e.g. v1."},
    {"alias", "Display name; defaults to the name."},
    {"dockerfile", "The Dockerfile text, or @path of a Dockerfile."},
    {"readme", "Image description."},
    {"files", "Build-context files: a local path, or path:target for its place in the context."},
};
constexpr ArgumentNote kSaveArgs[] = {
    {"platform-build-id", "`platform_build_id` from image_build_start."},
    {"platform-tag-id", "`platform_tag_id` from image_build_start."},
    {"conn-config", "Connection configuration: connection type (console, ssh, ...) to its `param` list; "
                    "leave it out for one console terminal."},
};

}  // namespace

CommandSpec imageBuildStartCommand() {
  CommandSpec def;
  def.name = "start";
  def.usage = "发起镜像构建任务（容器）";
  def.notes = {"Starts a container image build from a Dockerfile and context files on the region's builder "
               "(the registry must exist: registry_create). The result holds `build_id`, `region_url`, "
               "`region_token` (for image_build_status and image_build_wait) and `platform_build_id`, "
               "`platform_tag_id` (for image_build_save).",
               kStartArgs};
  def.flags = {
      stringFlag("alias", "镜像展示名称"),
      required(stringFlag("name", "镜像标识（必填）")),
      required(stringFlag("tag", "镜像标签（必填）")),
      required(textOrFile(stringFlag("dockerfile", "Dockerfile 内容或 @文件路径（必填）"))),
      stringFlag("readme", "镜像描述"),
      filePath(stringListFlag("files", "构建上下文文件，格式 <source> 或 <source>:<target>，可重复传入", true)),
  };
  def.action = [](Invocation& invocation) -> Status {
    // resolveClient() yields a function, which is then called with this invocation. Its error is
    // returned before the Dockerfile is read, so a client problem is the first one reported.
    auto client = resolveClient()(invocation);
    if (!client) return std::unexpected(client.error());
    auto dockerfile = resolveContent(invocation.string("dockerfile"));
    if (!dockerfile) return std::unexpected(dockerfile.error());
    // Designated initializers have to follow the member order of StartImageBuildRequest, so a
    // reordering there must be repeated here. The alias is passed on as given; this action does
    // not put the name in its place.
    service::StartImageBuildRequest request{
        .alias = invocation.string("alias"),
        .name = invocation.string("name"),
        .tag = invocation.string("tag"),
        .dockerfile = std::move(*dockerfile),
        .readme = invocation.string("readme"),
        .files = invocation.strings("files"),
    };
    auto result = service::ImageBuildService(*client).StartBuild(request);
    // Must not return, since the next line dereferences the result.
    if (!result) output::FailErr(result.error());
    output::OK(service::toJson(*result));
    return {};
  };
  return def;
}

CommandSpec imageBuildSaveCommand() {
  CommandSpec def;
  def.name = "save";
  def.usage = "保存平台镜像构建产物";
  def.notes = {"Saves a finished build (image_build_wait said success) into the image catalogue; the result "
               "holds the catalogue `image` with its `name`, `tags` and `connection_types`, usable by "
               "resource_course_create.",
               kSaveArgs};
  // These are the platform's ids, not the region's `build_id` that build status and build wait
  // take. Start returns both kinds, and they are not interchangeable.
  def.flags = {
      required(intFlag("platform-build-id", "平台构建记录 ID（必填）")),
      required(intFlag("platform-tag-id", "平台构建标签 ID（必填）")),
      textOrFile(stringFlag("conn-config", "连接配置 JSON 字符串或 @文件路径")),
  };
  def.action = [](Invocation& invocation) -> Status {
    auto client = resolveClient()(invocation);
    if (!client) return std::unexpected(client.error());
    std::string connConfig;
    // Tells SaveBuild whether the flag was given, which the string alone could not: without the
    // flag connConfig stays empty and skips the check, while an explicit value, even an empty one,
    // is resolved and validated.
    const bool supplied = invocation.isSet("conn-config");
    if (supplied) {
      auto resolved = resolveContent(invocation.string("conn-config"));
      if (!resolved) return std::unexpected(resolved.error());
      if (auto ok = api::ValidateConnConfig(*resolved); !ok) output::Fail(ok.error().text);
      // Moved only after the validation above, which still reads *resolved; moving it earlier
      // would have the check look at a moved-from string.
      connConfig = std::move(*resolved);
    }
    auto result = service::ImageBuildService(*client).SaveBuild(
        invocation.integer("platform-build-id"), invocation.integer("platform-tag-id"), connConfig, supplied);
    if (!result) output::FailErr(result.error());
    output::OK(service::toJson(*result));
    return {};
  };
  return def;
}

}  // namespace vantorel::command
