/*
 * Keeps two things in memory: the log of platform requests, secrets masked, and the rules that
 * disturb chosen requests. A request is recorded before it is answered, and the sequence number it
 * gets is what later attaches the answer's status and size. Numbering and appending share one lock
 * and entries leave only from the front or all together, so the numbers held are consecutive and
 * an entry is found by subtraction. The streaming reader resumes by the same numbers, locking anew
 * for each piece.
 */
#include "sandbox/admin_state.hpp"

#include <malloc.h>

#include <fmt/format.h>

#include <ctime>

#include "sandbox/jobs.hpp"
#include "sandbox/router.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox {

namespace {

/// Fixed cost of an entry beyond its strings: the record, the deque slot,
/// the header vector.
constexpr std::size_t kEntryOverhead = 160;
// The reader tests this before adding an entry, so a piece ends after the entry that reaches the
// bound, never inside one.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::string_view kMasked = "***";

std::string isoTime(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

// Masks the values of secret parameters in a raw query, leaving the rest
// byte for byte.
std::string maskQuery(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = query.find('&', start);
    const std::string_view pair = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const std::size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name was lowered for this test only and is written as sent: `Access_Token=abc&page=2`
    // becomes `Access_Token=***&page=2`. A pair without '=' has no value to hide.
    if (eq != std::string_view::npos && RequestLog::secretParameter(name)) {
      out.append(pair.substr(0, eq + 1)).append(kMasked);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) return out;
    out.push_back('&');
    start = amp + 1;
  }
}

}  // namespace

// Looks for parts of the name, so `access_token` is caught by `token`; the test is case-sensitive
// and needs a lower-case name.
bool RequestLog::secretParameter(std::string_view name) {
  for (std::string_view part : {"token", "secret", "password", "api-key", "apikey", "api_key", "credential"}) {
    if (name.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool RequestLog::secretHeader(std::string_view name) {
  return name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
         name.find("signature") != std::string_view::npos || secretParameter(name);
}

uint64_t RequestLog::record(const Request& request) {
  Entry entry;
  entry.timeMs = nowMs();
  entry.method = request.method;
  entry.path = request.path;
  entry.query = maskQuery(request.query);
  entry.body = request.body.substr(0, limits_.bodyCut);
  // A GET of `/a` without query or body starts at 160 + 3 + 2 = 165; each header then adds its
  // strings as stored, so a masked value counts three bytes.
  entry.weight = kEntryOverhead + entry.method.size() + entry.path.size() + entry.query.size() + entry.body.size();
  for (const auto& [name, value] : request.headers) {
    entry.headers.emplace_back(name, secretHeader(name) ? std::string(kMasked) : value);
    entry.weight += name.size() + entry.headers.back().second.size() + 2 * sizeof(std::string);
  }
  std::lock_guard lock(mutex_);
  // Numbered in the same lock as the append, so that deque order and number order agree; the
  // copying and masking were done before locking.
  entry.sequence = next_++;
  bytes_ += entry.weight;
  entries_.push_back(std::move(entry));
  // Read before trimming, which may drop even the new entry when it alone exceeds the byte bound.
  const uint64_t sequence = entries_.back().sequence;
  while (!entries_.empty() && (entries_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes)) dropOldest();
  return sequence;
}

void RequestLog::dropOldest() {
  bytes_ -= entries_.front().weight;
  entries_.pop_front();
}

void RequestLog::answered(uint64_t sequence, int status, std::size_t responseBytes) {
  std::lock_guard lock(mutex_);
  // Dropped or cleared entries have numbers below the front and are ignored. With 40 in front,
  // number 42 is index 2.
  if (entries_.empty() || sequence < entries_.front().sequence) return;
  const auto index = static_cast<std::size_t>(sequence - entries_.front().sequence);
  if (index < entries_.size()) {
    entries_[index].status = status;
    entries_[index].responseBytes = responseBytes;
  }
}

void RequestLog::clear() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the entries are destroyed after the lock is released. `next_` keeps
    // counting, so a late answer to a cleared request cannot land on a newer entry.
    dropped.swap(entries_);
    bytes_ = 0;
  }
  dropped.clear();
  // Freed blocks stay with the allocator otherwise: a log that held its
  // bound would keep the process that large after clearing.
  malloc_trim(0);
}

std::size_t RequestLog::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::string RequestLog::entryJson(const Entry& e) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : e.headers) headers[name] = value;
  return json::marshal(nlohmann::json{{"method", e.method},
                                      {"path", e.path},
                                      {"query", e.query},
                                      {"headers", std::move(headers)},
                                      {"body", e.body},
                                      {"time", isoTime(e.timeMs)},
                                      {"status", e.status},
                                      {"response_bytes", e.responseBytes}});
}

RequestLog::Reader RequestLog::read(std::string pathPrefix) const {
  std::lock_guard lock(mutex_);
  return Reader(*this, std::move(pathPrefix), next_);
}

bool RequestLog::Reader::next(std::string& out) {
  if (!opened_) {
    opened_ = true;
    out.push_back('[');
  }
  std::lock_guard lock(log_.mutex_);
  const auto& entries = log_.entries_;
  std::size_t index = 0;
  // Resumes by number, not position: with `next_` 7 and 5 in front it starts at index 2; if the
  // front has moved on to 9, it starts there.
  if (!entries.empty() && next_ > entries.front().sequence) index = static_cast<std::size_t>(next_ - entries.front().sequence);
  for (; index < entries.size() && out.size() < kPieceBytes; ++index) {
    const Entry& entry = entries[index];
    if (entry.sequence >= end_) break;
    next_ = entry.sequence + 1;
    if (!entry.path.starts_with(prefix_)) continue;
    if (!first_) out.push_back(',');
    first_ = false;
    out += entryJson(entry);
  }
  // The entries left may all fail the prefix, in which case the last piece adds only the closing
  // bracket.
  if (index < entries.size() && entries[index].sequence < end_) return true;
  out.push_back(']');
  return false;
}

std::string RequestLog::text(std::string pathPrefix) const {
  auto reader = read(std::move(pathPrefix));
  std::string out;
  while (reader.next(out)) {
  }
  return out;
}

nlohmann::json FaultRule::toJson() const {
  nlohmann::json out = {{"method", method}, {"path", path}, {"message", message}, {"delay_ms", delayMs}, {"times", times}};
  out["status"] = status ? nlohmann::json(*status) : nlohmann::json();
  return out;
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  const auto want = pathSegments(pattern);
  const auto have = pathSegments(path);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return true;
}

void Faults::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

std::optional<FaultRule> Faults::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!pathMatches(it->path, path)) continue;
    // Copied before the count goes down, because erasing destroys the rule. Match and countdown
    // share the lock, so two requests cannot both take the last use; a rule with `times` 2 goes on
    // its second hit.
    FaultRule hit = *it;
    if (--it->times <= 0) rules_.erase(it);
    return hit;
  }
  return std::nullopt;
}

nlohmann::json Faults::toJson() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& rule : rules_) out.push_back(rule.toJson());
  return out;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

}  // namespace vantorel::sandbox
