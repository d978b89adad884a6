// The channel service (where to connect, with which token) and the token
// service (subscription tokens of private channels) of the messaging server.
#include <fmt/format.h>

#include <algorithm>

#include "sandbox/object_store.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/lab.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// The grant of the credential the service was called with (authorize()
// has checked it).
MessagingGrant callerGrant(const LabServices& lab, Ctx& ctx) {
  const std::string* token = ctx.request().header("authorization");
  return token != nullptr ? messagingGrant(lab.signer, *token).value_or(MessagingGrant{}) : MessagingGrant{};
}

// A connect token for the user the credential was issued to, and only him.
Out<nlohmann::json> channelInfo(const LabServices& lab, Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto userID = jsonText(*body, "user_id");
  if (!userID) return std::unexpected(userID.error());
  if (!*userID || (*userID)->empty()) return badRequest("缺少参数 user_id");
  const MessagingGrant grant = callerGrant(lab, ctx);
  if (**userID != grant.userID) return refuse(403, fmt::format("无权以用户 {} 的身份连接", **userID));
  return nlohmann::json{{"ws_server", requestOrigin(ctx.request())},
                        {"connect_token", lab.broker.connectToken(grant)},
                        {"auth_end_point", std::string(kMessagingPrefix) + "/auth"}};
}

// Subscription tokens only for the channels the caller's credential
// entitles, and only for a connection of the same user and business. What
// the client says it may join (its own Payload header) grants nothing.
Out<nlohmann::json> subscriptionTokens(const LabServices& lab, Ctx& ctx) {
  auto body = ctx.jsonObject();
  if (!body) return body;
  auto client = jsonText(*body, "client");
  if (!client) return std::unexpected(client.error());
  if (!*client || (*client)->empty()) return badRequest("缺少参数 client");
  const auto* wanted = json::find(*body, "channels");
  if (wanted == nullptr || !wanted->is_array()) return badRequest("缺少参数 channels");
  const MessagingGrant grant = callerGrant(lab, ctx);
  if (lab.broker.grantOf(**client) != grant) return refuse(403, fmt::format("客户端 {} 不属于当前用户", **client));
  const std::vector<std::string> allowed = grantedChannels(grant);
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& channel : *wanted) {
    if (!channel.is_string()) return badRequest("参数 channels 必须是字符串数组");
    if (std::find(allowed.begin(), allowed.end(), channel.get<std::string>()) == allowed.end()) continue;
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
