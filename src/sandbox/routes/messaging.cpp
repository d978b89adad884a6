// The channel service (where to connect, with which token) and the token
// service (subscription tokens of private channels) of the messaging server.
#include <fmt/format.h>

#include <algorithm>

#include "sandbox/object_store.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/lab.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

Out<nlohmann::json> channelInfo(const LabServices& lab, Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto userID = jsonText(*body, "user_id");
  if (!userID) return std::unexpected(userID.error());
  if (!*userID || (*userID)->empty()) return badRequest("缺少成员 user_id");
  return nlohmann::json{{"ws_server", requestOrigin(ctx.request())},
                        {"connect_token", lab.broker.connectToken(**userID)},
                        {"auth_end_point", std::string(kMessagingPrefix) + "/auth"}};
}

// Tokens only for channels the connection asked the channel service for:
// the Payload header carries that request.
Out<nlohmann::json> subscriptionTokens(const LabServices& lab, Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto client = jsonText(*body, "client");
  if (!client) return std::unexpected(client.error());
  if (!*client || (*client)->empty()) return badRequest("缺少成员 client");
  const std::string* payloadHeader = ctx.request().header("payload");
  std::optional<nlohmann::json> granted;
  if (auto payload = payloadHeader != nullptr ? base64::decode(*payloadHeader) : std::nullopt) {
    if (auto parsed = json::parse(*payload); parsed && parsed->is_object()) granted = std::move(*parsed);
  }
  if (!granted) return badRequest("Payload 头缺失或无效");
  const auto* allowed = json::find(*granted, "channels");
  const auto* wanted = json::find(*body, "channels");
  if (wanted == nullptr || !wanted->is_array()) return badRequest("缺少成员 channels");
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& channel : *wanted) {
    if (!channel.is_string()) return badRequest("channels 必须是字符串数组");
    const bool permitted = allowed != nullptr && allowed->is_array() &&
                           std::find(allowed->begin(), allowed->end(), channel) != allowed->end();
    if (!permitted) continue;
    tokens.push_back({{"channel", channel},
                      {"token", lab.broker.subscriptionToken(**client, channel.get<std::string>())}});
  }
  return nlohmann::json{{"channels", std::move(tokens)}};
}

}  // namespace

std::vector<Route> messagingRoutes(LabServices lab) {
  return {
      {"POST", std::string(kMessagingPrefix) + "/channel", [lab](Ctx& ctx) { return channelInfo(lab, ctx); }},
      {"POST", std::string(kMessagingPrefix) + "/auth", [lab](Ctx& ctx) { return subscriptionTokens(lab, ctx); }},
  };
}

}  // namespace vantorel::sandbox::routes
