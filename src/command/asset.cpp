/*
 * Declares the asset commands: four leaves that each send one text flag to one client endpoint,
 * and convert-file, which runs a whole conversion and waits for it. The four share oneFlagLeaf and
 * differ only in their strings and the member function they are given. convert-file has its own
 * action, which checks its argument, obtains a client and prints the result itself. withNotes then
 * joins the group with the texts that assistants read.
 */
#include "command/convert.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"

namespace vantorel::command {
namespace {

using AssetCall = Result<api::RawJson> (api::Client::*)(const std::string&) const;

/// A leaf that passes its one required text flag to one endpoint.
CommandSpec oneFlagLeaf(std::string name, std::string usage, std::string flag, std::string flagUsage, AssetCall call) {
  // The lambda keeps its own copies of the flag name and the member pointer, because it runs long
  // after this function has returned. The same name declares the flag and reads it back, so the
  // two cannot drift apart.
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
    // Counting arguments first means a wrong call fails before a client is resolved, and it makes
    // `args()[0]` valid below.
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

namespace {

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kUrlArg[] = {{"url", "Public URL of the document (for example `get_url` after an upload)."}};
constexpr ArgumentNote kOfficeTask[] = {{"task-id", "`task_id` from asset_create_office_conversion_task."}};
constexpr ArgumentNote kMarkdownJob[] = {{"job-id", "The job id from asset_create_markdown_conversion_task."}};
constexpr ArgumentNote kConvertArgs[] = {{"url", "Public URL of a PPTX or PDF file."}};
// Each key repeats a leaf name from assetGroupCommands, and each argument note repeats a flag or
// positional name of that leaf. Renaming a command or flag therefore means changing it in both
// places. For convert-file the "url" note describes the positional <url>, while for the create
// leaves it describes --url.
constexpr LeafNotes kAssetNotes[] = {
    {"create-office-conversion-task",
     {"Starts converting a PPTX/PDF at a URL to slide images; returns `task_id` for "
      "asset_get_office_conversion_task. asset_convert_file does both steps and waits.",
      kUrlArg}},
    {"get-office-conversion-task",
     {"The state of an office conversion: `status`, `percent` and, when finished, `images`.", kOfficeTask}},
    {"create-markdown-conversion-task",
     {"Starts parsing a ZIP of markdown files at a URL; returns the job id.", kUrlArg}},
    {"get-markdown-conversion-content", {"The parsed content of a markdown conversion job.", kMarkdownJob}},
    {"convert-file",
     {"Converts a PPTX/PDF at a URL to slide images and waits (up to 10 minutes; progress is reported). The "
      "result holds `images` (the slide image URLs), `file_name` and `file_type`.",
      kConvertArgs}},
};

}  // namespace

std::vector<CommandSpec> assetGroupCommands() {
  return withNotes(kAssetNotes, {
      oneFlagLeaf("create-office-conversion-task", "创建 Office 文件转换任务", "url", "文件 URL（必填）",
                  &api::Client::AssetCreateOfficeConversionTask),
      oneFlagLeaf("get-office-conversion-task", "获取 Office 文件转换任务状态", "task-id", "任务 ID（必填）",
                  &api::Client::AssetGetOfficeConversionTask),
      oneFlagLeaf("create-markdown-conversion-task", "创建 Markdown 文件解析任务（ZIP 压缩包）", "url",
                  "文件 URL（必填）", &api::Client::AssetCreateMarkdownConversionTask),
      oneFlagLeaf("get-markdown-conversion-content", "获取 Markdown 解析任务结果", "job-id", "任务 ID（必填）",
                  &api::Client::AssetGetMarkdownConversionContent),
      convertFileCommand(),
  });
}

}  // namespace vantorel::command
