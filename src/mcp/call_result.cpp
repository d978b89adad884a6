#include "mcp/call_result.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace vantorel::mcp {
namespace {

constexpr std::string_view kErrorLinePrefix = "level=error";

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

Json textBlock(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The failure as the command reported it: its error line first, then what
// it logged before (API log entries, progress events).
Json failure(const std::string& err) {
  std::size_t at = std::string::npos;
  for (std::size_t pos = 0; pos < err.size();) {
    if (std::string_view(err).substr(pos).starts_with(kErrorLinePrefix)) at = pos;
    std::size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  Json content = Json::array();
  if (at == std::string::npos) {
    content.push_back(textBlock(trimmed(err)));
  } else {
    content.push_back(textBlock(trimmed(std::string_view(err).substr(at))));
    if (at > 0) content.push_back(textBlock(trimmed(std::string_view(err).substr(0, at))));
  }
  return Json{{"content", std::move(content)}, {"isError", true}};
}

}  // namespace

Json toolError(const std::string& text) {
  return Json{{"content", Json::array({textBlock(text)})}, {"isError", true}};
}

Json callResult(const ChildResult& run, bool modern, const ChildLimits& limits) {
  switch (run.end) {
    case ChildEnd::TimedOut:
      return toolError(fmt::format("command did not finish within {} seconds and was ended",
                                   std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()));
    case ChildEnd::TooMuchOutput:
      return toolError(fmt::format("command wrote more than {} bytes of output and was ended", limits.maxStdout));
    case ChildEnd::Signalled:
      return toolError(fmt::format("command ended by signal {}", run.exitStatus));
    case ChildEnd::Cancelled:
      return toolError("command cancelled");
    case ChildEnd::Exited:
      break;
  }
  if (run.exitStatus != 0) return failure(run.err);

  auto envelope = json::parseOrdered(run.out);
  if (!envelope || !envelope->is_object() || !envelope->contains("data")) {
    // Not a result envelope (auth logout prints one plain line).
    return Json{{"content", Json::array({textBlock(trimmed(run.out))})}, {"isError", false}};
  }
  Json data = std::move((*envelope)["data"]);
  Json result = Json::object();
  result["content"] = Json::array({textBlock(dumped(data))});
  result["structuredContent"] = modern || data.is_object() ? std::move(data) : Json{{"result", std::move(data)}};
  result["isError"] = false;
  return result;
}

std::optional<std::string> progressEvent(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto value = json::parse(line);
  if (!value || !value->is_object() || !value->contains("event")) return std::nullopt;
  return std::string(line);
}

}  // namespace vantorel::mcp
