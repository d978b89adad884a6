#include "command/convert.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

using AssetCall = Result<api::RawJson> (api::Client::*)(const std::string&) const;

/// A leaf that passes its one required text flag to one endpoint.
CommandSpec oneFlagLeaf(std::string name, std::string usage, std::string flag, std::string flagUsage, AssetCall call) {
  return platformLeaf(
      std::move(name), std::move(usage), {}, {required(stringFlag(flag, std::move(flagUsage)))},
      [flag, call](const api::Client& c, const Ids&, const Invocation& in) { return (c.*call)(in.string(flag)); });
}

CommandSpec convertFileCommand() {
  CommandSpec def;
  def.name = "convert-file";
  def.usage = "将 PPTX/PDF 文件 URL 转换为图片（创建转换任务并轮询直到完成）";
  def.argsUsage = "<url>";
  def.action = [](Invocation& in) -> Status {
    if (auto ok = requireExactArgs(in, 1, "asset convert-file <url>"); !ok) return ok;
    auto client = resolveClient()(in);
    if (!client) return std::unexpected(client.error());
    auto result = ConvertFileToImages(**client, in.args()[0]);
    if (!result) return std::unexpected(result.error());
    output::OK(result->toJson());
    return {};
  };
  return def;
}

}  // namespace

std::vector<CommandSpec> assetGroupCommands() {
  return {
      oneFlagLeaf("create-office-conversion-task", "创建 Office 文件转换任务", "url", "文件 URL（必填）",
                  &api::Client::AssetCreateOfficeConversionTask),
      oneFlagLeaf("get-office-conversion-task", "获取 Office 文件转换任务状态", "task-id", "任务 ID（必填）",
                  &api::Client::AssetGetOfficeConversionTask),
      oneFlagLeaf("create-markdown-conversion-task", "创建 Markdown 文件解析任务（ZIP 压缩包）", "url",
                  "文件 URL（必填）", &api::Client::AssetCreateMarkdownConversionTask),
      oneFlagLeaf("get-markdown-conversion-content", "获取 Markdown 解析任务结果", "job-id", "任务 ID（必填）",
                  &api::Client::AssetGetMarkdownConversionContent),
      convertFileCommand(),
  };
}

}  // namespace vantorel::command
