#include "sandbox/admin_state.hpp"

#include "sandbox/router.hpp"

namespace vantorel::sandbox {

uint64_t RequestLog::record(const Request& request) {
  std::lock_guard lock(mutex_);
  Entry entry{next_++, request.method, request.path, request.query, request.body.substr(0, kBodyCut), 0};
  entries_.push_back(std::move(entry));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
  return entries_.back().sequence;
}

void RequestLog::answered(uint64_t sequence, int status) {
  std::lock_guard lock(mutex_);
  if (entries_.empty() || sequence < entries_.front().sequence) return;
  const auto index = static_cast<std::size_t>(sequence - entries_.front().sequence);
  if (index < entries_.size()) entries_[index].status = status;
}

nlohmann::json RequestLog::toJson() const {
  std::lock_guard lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries_) {
    out.push_back({{"method", e.method}, {"path", e.path}, {"query", e.query}, {"body", e.body}, {"status", e.status}});
  }
  return out;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

nlohmann::json FaultRule::toJson() const {
  nlohmann::json out = {{"method", method}, {"path", path}, {"message", message}, {"delay_ms", delayMs}, {"times", times}};
  out["status"] = status ? nlohmann::json(*status) : nlohmann::json();
  out["fault"] = fault.empty() ? nlohmann::json() : nlohmann::json(fault);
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
