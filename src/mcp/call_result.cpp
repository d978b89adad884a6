/*
 * Turns the end of a child command into the JSON a tool call answers with. callResult sorts the
 * runs: one that was cut short or died by a signal becomes a toolError, a nonzero exit goes
 * through failure, and a zero exit has its standard output parsed for a "data" member. On the
 * error side, errorLineAt finds the line worth quoting and inPropertyNames rewrites flags into the
 * tool's property names. dataOnce and tooLargeError serve results that are too big; callResult
 * applies neither itself.
 */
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

// Compact form. Bytes that are not valid UTF-8 become U+FFFD; with the default handler dump would
// throw on them.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Where the command's last error line starts in its standard error.
std::size_t errorLineAt(const std::string& err) {
  std::size_t at = std::string::npos;
  // Later matches overwrite earlier ones, and only line starts are tested: "a\nlevel=error x\nb"
  // gives 2, text with no such line gives npos.
  for (std::size_t pos = 0; pos < err.size();) {
    if (std::string_view(err).substr(pos).starts_with(kErrorLinePrefix)) at = pos;
    std::size_t nl = err.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return at;
}

// The failure as the command reported it: its error line first (in the
// tool's words, then as written when they differ), then what it logged
// before (API log entries, progress events).
Json failure(const std::string& err, const Tool* tool) {
  const std::size_t at = errorLineAt(err);
  Json content = Json::array();
  // Without an error line all of standard error stands in for it. With one, the text runs from
  // there to the end, so lines logged after it are included.
  const std::string line = trimmed(at == std::string::npos ? std::string_view(err) : std::string_view(err).substr(at));
  if (tool != nullptr) {
    if (std::string translated = inPropertyNames(line, *tool); translated != line) {
      content.push_back(textBlock(translated));
    }
  }
  content.push_back(textBlock(line));
  if (at != std::string::npos && at > 0) content.push_back(textBlock(trimmed(std::string_view(err).substr(0, at))));
  return Json{{"content", std::move(content)}, {"isError", true}};
}

// The dash counts as a word character, so "--page-size=5" yields the word "--page-size" and stops
// at the equals sign.
bool flagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

const Property* propertyOfFlag(const Tool& tool, std::string_view flag) {
  for (const auto& property : tool.properties) {
    if (property.flag->name == flag) return &property;
  }
  return nullptr;
}

// The command's own line, kept: it may say why it stopped.
std::string withErrorLine(std::string text, const std::string& err) {
  if (std::size_t at = errorLineAt(err); at != std::string::npos) {
    text += "; the command's last error line: " + trimmed(std::string_view(err).substr(at));
  }
  return text;
}

}  // namespace

Json toolError(const std::string& text) {
  return Json{{"content", Json::array({textBlock(text)})}, {"isError", true}};
}

std::string inPropertyNames(const std::string& line, const Tool& tool) {
  // Only in such a message are undashed words looked up too; elsewhere an ordinary word that
  // happens to equal a flag name stays as it is.
  const bool requiredList = line.find("Required flag") != std::string::npos;
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (!flagChar(line[i])) {
      out += line[i++];
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && flagChar(line[end])) ++end;
    std::string_view word = std::string_view(line).substr(i, end - i);
    std::string_view name = word;
    const bool dashed = name.starts_with('-');
    while (name.starts_with('-')) name.remove_prefix(1);
    const Property* property = (dashed || requiredList) ? propertyOfFlag(tool, name) : nullptr;
    if (property != nullptr) {
      // Replaces the whole word, dashes included: with flag page-size and property page_size,
      // "--page-size=5" becomes "page_size=5".
      out += property->name;
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

Json callResult(const ChildResult& run, bool modern, const ChildLimits& limits, const Tool* tool) {
  switch (run.end) {
    case ChildEnd::TimedOut:
      return toolError(withErrorLine(
          fmt::format("command did not finish within {} seconds and was ended",
                      std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()),
          run.err));
    case ChildEnd::TooMuchOutput:
      return toolError(withErrorLine(
          fmt::format("command wrote more than {} bytes of result and was ended; narrow the call (a smaller "
                      "page_size, a filter, or a tool that returns one item)",
                      limits.maxStdout),
          run.err));
    case ChildEnd::TooMuchErrorOutput:
      return toolError(withErrorLine(
          fmt::format("command wrote more than {} bytes of diagnostics and was ended", limits.maxStderr), run.err));
    case ChildEnd::Signalled:
      return toolError(withErrorLine(fmt::format("command ended by signal {}", run.exitStatus), run.err));
    case ChildEnd::Cancelled:
      // No error line is added here, unlike the other early ends.
      return toolError("command cancelled");
    case ChildEnd::Exited:
      break;
  }
  if (run.exitStatus != 0) return failure(run.err, tool);

  auto envelope = json::parseOrdered(run.out);
  if (!envelope || !envelope->is_object() || !envelope->contains("data")) {
    // Not a result envelope (a plain line).
    return Json{{"content", Json::array({textBlock(trimmed(run.out))})}, {"isError", false}};
  }
  Json data = std::move((*envelope)["data"]);
  Json result = Json::object();
  // The text copy must be made before the next statement, which moves data away.
  result["content"] = Json::array({textBlock(dumped(data))});
  // Only one branch runs, so data is moved once. For an older client [1,2] becomes
  // {"result":[1,2]}, while an object goes through unwrapped.
  result["structuredContent"] = modern || data.is_object() ? std::move(data) : Json{{"result", std::move(data)}};
  result["isError"] = false;
  return result;
}

Json dataOnce(Json result, std::size_t dataBytes) {
  result["content"] = Json::array({textBlock(fmt::format(
      "结果较大（{} 字节），只在 structuredContent 中给出一次 (the result, {} bytes, is in structuredContent only)",
      dataBytes, dataBytes))});
  return result;
}

Json tooLargeError(std::size_t bytes, const Tool& tool) {
  std::string advice;
  const bool paged = std::any_of(tool.properties.begin(), tool.properties.end(),
                                 [](const Property& p) { return p.name == "page_size"; });
  // A page_size property decides first, so the advice by tool name is reached only by tools
  // without one.
  if (paged) {
    advice = "call it again with a smaller page_size (and page to walk the rest)";
  } else if (tool.name == "chapter_list") {
    advice = "list the scenario's elements with element_list (page_size) and read large ones with element_get";
  } else {
    advice = "use a tool that returns less at once (a list with page_size, or the _get tool of one item)";
  }
  return toolError(fmt::format(
      "the result of {} is {} bytes, more than the {} bytes one message may carry; {}", tool.name, bytes,
      kMaxMessageBytes, advice));
}

std::optional<std::string> progressEvent(std::string_view line) {
  // Cheap test that spares ordinary log lines a parse; a line with blanks before the brace is not
  // taken as an event either.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto value = json::parse(line);
  if (!value || !value->is_object() || !value->contains("event")) return std::nullopt;
  // The original text is handed back, not a re-serialised one.
  return std::string(line);
}

}  // namespace vantorel::mcp
