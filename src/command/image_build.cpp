#include "api/image.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "service/image_build_save.hpp"
#include "service/image_build_start.hpp"
#include "service/image_builder.hpp"

namespace vantorel::command {

CommandSpec imageBuildStartCommand() {
  CommandSpec def;
  def.name = "start";
  def.usage = "发起镜像构建任务（容器）";
  def.flags = {
      stringFlag("alias", "镜像展示名称"),
      required(stringFlag("name", "镜像标识（必填）")),
      required(stringFlag("tag", "镜像标签（必填）")),
      required(textOrFile(stringFlag("dockerfile", "Dockerfile 内容或 @文件路径（必填）"))),
      stringFlag("readme", "镜像描述"),
      filePath(stringListFlag("files", "构建上下文文件，格式 <source> 或 <source>:<target>，可重复传入", true)),
  };
  def.action = [](Invocation& invocation) -> Status {
    auto client = resolveClient()(invocation);
    if (!client) return std::unexpected(client.error());
    auto dockerfile = resolveContent(invocation.string("dockerfile"));
    if (!dockerfile) return std::unexpected(dockerfile.error());
    service::StartImageBuildRequest request{
        .alias = invocation.string("alias"),
        .name = invocation.string("name"),
        .tag = invocation.string("tag"),
        .dockerfile = std::move(*dockerfile),
        .readme = invocation.string("readme"),
        .files = invocation.strings("files"),
    };
    auto result = service::ImageBuildService(*client).StartBuild(request);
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
  def.flags = {
      required(intFlag("platform-build-id", "平台构建记录 ID（必填）")),
      required(intFlag("platform-tag-id", "平台构建标签 ID（必填）")),
      textOrFile(stringFlag("conn-config", "连接配置 JSON 字符串或 @文件路径")),
  };
  def.action = [](Invocation& invocation) -> Status {
    auto client = resolveClient()(invocation);
    if (!client) return std::unexpected(client.error());
    std::string connConfig;
    const bool supplied = invocation.isSet("conn-config");
    if (supplied) {
      auto resolved = resolveContent(invocation.string("conn-config"));
      if (!resolved) return std::unexpected(resolved.error());
      if (auto ok = api::ValidateConnConfig(*resolved); !ok) output::Fail(ok.error().text);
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
