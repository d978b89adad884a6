/*
 * Turns raw argument and flag text into checked values for command actions. Bad input comes back
 * as an error result naming what was wrong, so an action can return it unchanged. injectJSONFlag
 * builds on resolveContent, which is why a JSON flag accepts either literal text or an @path.
 */
#include "command/args.hpp"

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/gofmt.hpp"
#include "support/json.hpp"

namespace vantorel::command {
Result<int64_t> parseID(std::string_view text, std::string_view name) {
  auto id = gofmt::parseInt64(text);
  if (!id) return fail(fmt::format("{} 必须是整数，得到: {}", name, text));
  return *id;
}

Status requireExactArgs(const Invocation& invocation, std::size_t count, std::string_view usage) {
  if (invocation.args().size() != count) return fail(fmt::format("参数数量错误，用法: {}", usage));
  return {};
}

Result<std::vector<int64_t>> parseIDs(std::string_view text) {
  std::vector<int64_t> ids;
  for (;;) {
    const auto comma = text.find(',');
    // Without a comma, `substr` gets npos and takes the rest. For "3, 7" the pieces are "3" and "
    // 7", trimmed to 7.
    auto id = gofmt::parseInt64(gofmt::trimSpace(text.substr(0, comma)));
    if (!id) return fail("ids 格式错误，请传入逗号分隔的整数列表");
    ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty but the loop runs again, so the empty last piece is
    // parsed rather than ignored.
    text.remove_prefix(comma + 1);
  }
  return ids;
}

Result<std::string> resolveContent(const std::string& value) {
  if (value.empty() || value.front() != '@') return value;
  const std::string path = value.substr(1);
  auto content = readWholeFile(path);
  if (!content) return fail(fmt::format("读取文件 {} 失败: {}", path, content.error().text));
  return std::move(*content);
}

Status injectJSONFlag(const Invocation& invocation, std::string_view flag, nlohmann::json& body,
                      const std::string& member) {
  // An absent flag leaves `body` untouched, which differs from storing a JSON null.
  if (!invocation.isSet(flag)) return {};
  auto text = resolveContent(invocation.string(flag));
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(fmt::format("--{} 不是有效的 JSON：{}", flag, value.error().text));
  // Integers beyond 2^53 can lose precision here.
  json::numbersToDouble(*value);
  body[member] = std::move(*value);
  return {};
}

}  // namespace vantorel::command
