// What the lab families share: the region and messaging services with
// their tokens and answer formats.
#include "sandbox/routes/lab.hpp"

#include <fmt/format.h>

#include <memory>

#include "sandbox/jobs.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// The region envelope: {"code", "data", "message"}. A conflict with the
// resource's state is an application error (HTTP 200, code 1), as region
// services report them; other refusals keep their HTTP status.
Response regionAnswer(const Out<nlohmann::json>& result) {
  if (result) return jsonResponse(200, nlohmann::json{{"code", 0}, {"data", *result}, {"message", "success"}});
  if (result.error().http == 409) {
    return jsonResponse(200, nlohmann::json{{"code", 1}, {"data", nullptr}, {"message", result.error().message}});
  }
  return jsonResponse(result.error().http,
                    nlohmann::json{{"code", result.error().http}, {"data", nullptr}, {"message", result.error().message}});
}

std::optional<Refusal> requireToken(const Ctx& ctx, const std::string& token) {
  const std::string* authorization = ctx.request().header("authorization");
  if (authorization == nullptr || *authorization != token) return Refusal{401, "unauthorized: invalid token"};
  return std::nullopt;
}

std::shared_ptr<const Service> tokenService(std::string token,
                                            std::function<Response(const Out<nlohmann::json>&)> answer) {
  return std::make_shared<const Service>(
      Service{[token = std::move(token)](Ctx& ctx) { return requireToken(ctx, token); }, std::move(answer)});
}

std::vector<Route> servedBy(std::vector<Route> routes, const std::shared_ptr<const Service>& service) {
  for (auto& route : routes) route.service = service;
  return routes;
}

}  // namespace

std::string regionToken(const Signer& signer, std::string_view service) {
  return "region-" + signer.sign("region-token", service).substr(0, 40);
}

// "ws-<base64 of the grant>.<signature>"
std::string messagingToken(const Signer& signer, const MessagingGrant& grant) {
  const std::string carried = base64::encode(grant.encode());
  return "ws-" + carried + "." + signer.sign("messaging-token", carried);
}

std::optional<MessagingGrant> messagingGrant(const Signer& signer, std::string_view token) {
  if (!token.starts_with("ws-")) return std::nullopt;
  token.remove_prefix(3);
  const std::size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view carried = token.substr(0, dot);
  if (!signer.verify("messaging-token", carried, token.substr(dot + 1))) return std::nullopt;
  auto text = base64::decode(carried);
  return text ? MessagingGrant::decode(*text) : std::nullopt;
}

std::vector<std::string> grantedChannels(const MessagingGrant& grant) {
  return {verdictChannel(grant.businessType, grant.businessID)};
}

std::string verdictChannel(std::string_view businessType, int64_t businessID) {
  return fmt::format("${}:detect:{}", businessType, businessID);
}

void addLabRoutes(Router& router, Jobs& jobs, LabServices lab) {
  router.add(playgroundRoutes(lab));
  jobs.defineKind("resource");
  jobs.defineKind("verdict");

  // Remote commands have a token of their own; the other virtual-resource
  // calls share the manager's.
  auto manager = tokenService(regionToken(lab.signer, "vr_manager"), regionAnswer);
  auto remote = tokenService(regionToken(lab.signer, "remote_cmd"), regionAnswer);
  for (auto& route : regionRoutes(lab)) {
    route.service = route.pattern.find("/remotecmd") != std::string::npos ? remote : manager;
    router.add({std::move(route)});
  }

  // The channel service answers in a {"code", "data", "message"} envelope;
  // the token service answers its bare {"channels": [...]} document. Both
  // take the messaging credential of the WebSocket parameters.
  auto granted = [signer = &lab.signer](std::function<Response(const Out<nlohmann::json>&)> answer) {
    return std::make_shared<const Service>(Service{[signer](Ctx& ctx) -> std::optional<Refusal> {
                                                     const std::string* token = ctx.request().header("authorization");
                                                     if (token == nullptr || !messagingGrant(*signer, *token)) {
                                                       return Refusal{401, "unauthorized: invalid token"};
                                                     }
                                                     return std::nullopt;
                                                   },
                                                   std::move(answer)});
  };
  std::vector<Route> messaging = messagingRoutes(lab);
  router.add(servedBy({messaging.at(0)}, granted([](const Out<nlohmann::json>& result) {
                        if (result) return jsonResponse(200, nlohmann::json{{"code", 0}, {"data", *result}, {"message", ""}});
                        return jsonResponse(result.error().http,
                                          nlohmann::json{{"code", result.error().http}, {"message", result.error().message}});
                      })));
  router.add(servedBy({messaging.at(1)}, granted([](const Out<nlohmann::json>& result) {
                        if (result) return jsonResponse(200, *result);
                        return jsonResponse(result.error().http, nlohmann::json{{"channels", nlohmann::json::array()},
                                                                              {"message", result.error().message}});
                      })));

  // A steered detection announces its new verdict in place of the one
  // scheduled when it started.
  jobs.onSteer("verdict", [lab](const JobView& job) { announceVerdict(lab.broker, job); });
}

}  // namespace vantorel::sandbox::routes
