/*
 * Turns a document URL into slide images by creating a task on the platform and asking for its
 * status until it finishes, fails, stalls or runs out of time. `ConvertFileToImages` takes the
 * file name and type from the URL text, sends the create request, reads the task id and hands it
 * to `pollConversionTask`. The create answer is read strictly, and an unusable one ends the
 * conversion. Status answers are read leniently, so one bad answer costs a poll and not the whole
 * task.
 */
#include "command/convert.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace vantorel::command {
namespace {

// At most 99 pauses of 5 s are made, 495 s in all, so the 600 s limit is reached when the requests
// themselves take more than about 105 s together.
constexpr auto kPollPause = std::chrono::seconds(5);
constexpr int kMaxAttempts = 100;
constexpr auto kPollLimit = std::chrono::seconds(600);
// Sixty polls without a change in percent mean about 300 s of pauses.
constexpr int kStallLimit = 60;

// ---- URL parsing: the part of Go's net/url that decides whether a URL
// parses and what its decoded path is.

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

/// ASCII bytes a host may hold unescaped.
bool hostByte(char c) {
  return isAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

/// Percent-decodes `s`; fails on a malformed escape, and for a host also on
/// bytes a host may not hold.
std::optional<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: "%4" at the end fails, while "%41" passes and
      // becomes 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      // In a host, an escape for an ASCII byte (first digit below 8) is refused, "%25" excepted;
      // "%E4" passes.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up, as in a UTF-8 host name, pass. Without the cast they would be negative
    // where char is signed and fail the test.
    if (host && static_cast<unsigned char>(c) < 0x80 && !hostByte(c)) return std::nullopt;
    out += c;
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at))
      if (!isAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
    if (!unescape(authority.substr(0, at), false)) return false;
    host = authority.substr(at + 1);
  }
  if (host.starts_with('[')) {
    // In "[::1]:80" the colons inside the brackets belong to the address, so the port is looked
    // for after "]".
    auto close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return unescape(host, true).has_value();
}

/// The decoded path of `raw`, or nullopt when it does not parse as a URL.
std::optional<std::string> urlPath(std::string_view raw) {
  // The fragment goes first, so a "?" or "/" in it is not taken for part of the query or path.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    if (!unescape(raw.substr(hash + 1), false)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  if (raw.empty() || raw == "*") return std::string(raw);

  std::string_view scheme;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!scheme.empty()) return std::string();  // opaque: no path
    // Without a scheme, a colon in the first segment is refused: "1a:b" fails, while "a/b:c"
    // passes.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  // After a scheme, "///x" is an empty authority followed by the path "/x"; without one, the three
  // slashes stay in the path.
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (!validAuthority(rest.substr(0, slash))) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return unescape(rest, false);
}

void appendStrings(nlohmann::ordered_json& array, const std::vector<std::string>& items) {
  for (const auto& item : items) array.push_back(item);
}

}  // namespace

nlohmann::ordered_json ConvertResult::toJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Set to an array first, so that an empty list prints as [] and not as null.
  out["images"] = nlohmann::ordered_json::array();
  appendStrings(out["images"], images);
  out["file_name"] = fileName;
  out["file_type"] = fileType;
  return out;
}

std::string extractFileName(std::string_view url) {
  constexpr const char* kFallback = "file.pptx";
  auto path = urlPath(url);
  if (!path) return kFallback;
  std::string_view p = *path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty() || p == ".") return kFallback;
  return std::string(p);
}

std::string detectFileType(std::string_view url) {
  // Keeps size() - 4 below from wrapping around on short text.
  if (url.size() <= 3) return "pptx";
  return text::equalFoldASCII(url.substr(url.size() - 4), ".pdf") ? "pdf" : "pptx";
}

Result<std::string> extractTaskID(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return fail("解析转换任务响应失败: " + value.error().text);
  std::string taskID;
  if (auto ok = json::read(*value, "task_id", taskID); !ok) return fail("解析转换任务响应失败: " + ok.error().text);
  if (taskID.empty()) return fail("转换任务响应中未返回 task_id");
  return taskID;
}

// A wrong type at the top level, in the status or in an image throws away the whole answer, so the
// caller does not act on half of it. A percent of another type is just left empty.
ConversionStatus parseConversionStatus(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value || !(value->is_object() || value->is_null())) return {};
  ConversionStatus out;
  if (!json::read(*value, "status", out.status)) return {};
  if (const nlohmann::json* images = json::find(*value, "images"); images != nullptr && !images->is_null()) {
    if (!images->is_array()) return {};
    for (const auto& image : *images) {
      if (image.is_null()) {
        // A null image keeps its place as an empty string, so the count and order of the slides
        // hold.
        out.images.emplace_back();
      } else if (image.is_string()) {
        out.images.push_back(image.get<std::string>());
      } else {
        return {};
      }
    }
  }
  if (const nlohmann::json* percent = json::find(*value, "percent")) {
    if (percent->is_number()) {
      // 45.6 becomes "46"; movement too small to change the rounded number does not count as
      // progress in pollConversionTask.
      out.percent = fmt::format("{:.0f}", percent->get<double>());
    } else if (percent->is_string()) {
      out.percent = percent->get<std::string>();
    }
  }
  // The detail stays as the platform wrote it (an object keeps its member
  // order and digits), so it comes from the raw members, not the tree.
  if (value->is_object()) {
    auto members = json::objectMembers(raw);
    if (!members) return {};
    // Like Go's decoder: names match case-insensitively, the last one wins.
    auto isDetail = [](std::string_view name) { return text::equalFoldASCII(name, "fail_detail"); };
    std::optional<std::string_view> detail;
    for (const auto& member : *members)
      if (isDetail(member.name)) detail = member.value;
    if (detail) {
      // A leading quote marks a JSON string, which is unescaped; an object, array or number is
      // kept as raw text.
      if (detail->starts_with('"')) {
        auto text = json::unquote(*detail);
        if (!text) return {};
        out.detail = std::move(*text);
      } else {
        out.detail = std::string(*detail);
      }
    }
  }
  return out;
}

Result<std::vector<std::string>> pollConversionTask(const api::Client& client, const std::string& taskID,
                                                    log::JsonLogger& progress) {
  const auto start = clock::now();
  // No ordinary percent equals this, so the first answer counts as a change.
  std::string previousPercent = "-1";
  int unchanged = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (clock::now() - start > kPollLimit) return fail("轮询超时");
    if (attempt > 1) clock::sleepFor(kPollPause);
    auto answer = client.AssetGetOfficeConversionTask(taskID);
    if (!answer) {
      progress.warn("query failed", {{"event", std::string("poll_failed")}, {"error", answer.error().text}});
      // A failed request uses up an attempt but leaves the stall count alone.
      continue;
    }
    auto status = parseConversionStatus(answer->view());
    // An unreadable answer has an empty percent and is compared like any other: it resets the
    // count if the previous percent was not empty.
    if (status.percent != previousPercent) {
      previousPercent = status.percent;
      unchanged = 0;
    } else if (++unchanged >= kStallLimit) {
      return fail(fmt::format("转换进度卡住在 {}%", status.percent));
    }
    progress.info("polling progress", {{"event", std::string("progress")},
                                       {"attempt", int64_t{attempt}},
                                       {"max_attempts", int64_t{kMaxAttempts}},
                                       {"status", status.status},
                                       {"percent", status.percent}});
    if (status.status == "Finished") {
      if (status.images.empty()) return fail("转换完成但 images 为空");
      progress.info("conversion complete",
                    {{"event", std::string("done")}, {"count", static_cast<int64_t>(status.images.size())}});
      return std::move(status.images);
    }
    if (status.status == "Failed") return fail("转换失败: " + (status.detail.empty() ? "未知错误" : status.detail));
  }
  return fail(fmt::format("轮询超过最大次数 ({})", kMaxAttempts));
}

Result<ConvertResult> ConvertFileToImages(const api::Client& client, const std::string& url) {
  ConvertResult result;
  result.fileName = extractFileName(url);
  result.fileType = detectFileType(url);
  log::JsonLogger progress(STDERR_FILENO, log::Level::Info);
  progress.info("creating conversion task", {{"event", std::string("create_task")}, {"url", url}});
  auto created = client.AssetCreateOfficeConversionTask(url);
  if (!created) return fail("创建转换任务失败: " + created.error().text);
  auto taskID = extractTaskID(created->view());
  if (!taskID) return std::unexpected(taskID.error());
  progress.info("conversion task created", {{"event", std::string("task_created")}, {"task_id", *taskID}});
  auto images = pollConversionTask(client, *taskID, progress);
  if (!images) return std::unexpected(images.error());
  result.images = std::move(*images);
  return result;
}

}  // namespace vantorel::command
