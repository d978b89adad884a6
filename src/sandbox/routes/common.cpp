/*
 * Looks up stored records, turning a miss into a 404 refusal, reads their members with a neutral
 * default, and carries out reordering. A reorder takes two steps: reorderIDs turns the form into
 * ids in position order, then applyOrder checks them against the parent and writes the new
 * positions. The checks all come before the first write, so a refused reorder leaves the stored
 * order as it was.
 */
#include "sandbox/routes/common.hpp"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <set>

#include "support/json.hpp"

namespace vantorel::sandbox::routes {

Out<nlohmann::json> mustGet(Records& records, std::string_view kind, int64_t id, std::string_view label) {
  auto record = records.get(kind, id);
  if (!record) return notFound(fmt::format("{} {} 不存在", label, id));
  return std::move(*record);
}

Out<nlohmann::json> trainingElement(Ctx& ctx) {
  auto element = mustGet(ctx.records, kind::kElement, ctx.id("element"), "内容元素");
  if (!element) return element;
  if (memberText(*element, "type") != "training") {
    return badRequest(fmt::format("内容元素 {} 不是 training 类型", ctx.id("element")));
  }
  return element;
}

int64_t memberInt(const nlohmann::json& record, std::string_view name) {
  const auto* member = json::find(record, name);
  // A member of another type counts as absent: the text "7" and the number 7.0 both give 0.
  return member != nullptr && member->is_number_integer() ? member->get<int64_t>() : 0;
}

std::string memberText(const nlohmann::json& record, std::string_view name) {
  const auto* member = json::find(record, name);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

Out<std::vector<int64_t>> reorderIDs(const Params& form) {
  std::map<int64_t, int64_t> byPosition;
  for (const auto& [key, value] : form) {
    if (!key.starts_with("ids[") || !key.ends_with("]")) continue;
    // The affixes take 4 + 1 characters, so ids[12] with its 7 leaves the 2 digits 12. For ids[]
    // the view is empty, from_chars fails and the key is refused.
    const std::string_view digits(key.data() + 4, key.size() - 5);
    int64_t position = -1;
    auto [p1, e1] = std::from_chars(digits.data(), digits.data() + digits.size(), position);
    int64_t id = 0;
    auto [p2, e2] = std::from_chars(value.data(), value.data() + value.size(), id);
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared as well, or 1a would pass as 1.
    if (e1 != std::errc() || p1 != digits.data() + digits.size() || position < 0) {
      return badRequest(fmt::format("参数 {} 的序号必须是非负整数", key));
    }
    if (e2 != std::errc() || p2 != value.data() + value.size() || value.empty()) {
      return badRequest(fmt::format("参数 {} 必须是整数，得到: {}", key, value));
    }
    byPosition[position] = id;
  }
  if (byPosition.empty()) return badRequest("缺少参数 ids");
  std::vector<int64_t> ids;
  int64_t expected = 0;
  for (const auto& [position, id] : byPosition) {
    // The map iterates in ascending order, so the first mismatch is a gap: with ids[0] and ids[2],
    // position 2 meets an expected 1. The increment has already happened, hence the minus one in
    // the message.
    if (position != expected++) return badRequest(fmt::format("参数 ids 缺少序号 {}", expected - 1));
    ids.push_back(id);
  }
  return ids;
}

Out<nlohmann::json> applyOrder(Records& records, std::string_view kind, int64_t parent, const std::vector<int64_t>& ids,
                               std::string_view label) {
  std::set<int64_t> seen;
  std::vector<nlohmann::json> moved;
  for (const int64_t id : ids) {
    if (!seen.insert(id).second) return badRequest(fmt::format("{} {} 重复出现", label, id));
    auto record = records.get(kind, id);
    if (!record || records.parentOf(id) != parent) return badRequest(fmt::format("{} {} 不属于 {}", label, id, parent));
    moved.push_back(std::move(*record));
  }
  // Starts once the whole list has been accepted. Children that the list does not name keep the
  // position they had.
  for (std::size_t i = 0; i < moved.size(); ++i) {
    moved[i]["listorder_id"] = static_cast<int64_t>(i);
    records.put(kind, moved[i]);
  }
  return listOf(records.list(kind, parent));
}

}  // namespace vantorel::sandbox::routes
