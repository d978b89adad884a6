// What the lab families share: the region and messaging services with
// their tokens and answer formats.
#include "sandbox/routes/lab.hpp"

#include <fmt/format.h>

#include <memory>

#include "sandbox/jobs.hpp"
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

std::string messagingToken(const Signer& signer) { return "ws-" + signer.sign("messaging-token", "").substr(0, 40); }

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
  // the token service answers its bare {"channels": [...]} document.
  const std::string wsToken = messagingToken(lab.signer);
  std::vector<Route> messaging = messagingRoutes(lab);
  router.add(servedBy({messaging.at(0)}, tokenService(wsToken, [](const Out<nlohmann::json>& result) {
                        if (result) return jsonResponse(200, nlohmann::json{{"code", 0}, {"data", *result}, {"message", ""}});
                        return jsonResponse(result.error().http,
                                          nlohmann::json{{"code", result.error().http}, {"message", result.error().message}});
                      })));
  router.add(servedBy({messaging.at(1)}, tokenService(wsToken, [](const Out<nlohmann::json>& result) {
                        if (result) return jsonResponse(200, *result);
                        return jsonResponse(result.error().http, nlohmann::json{{"channels", nlohmann::json::array()},
                                                                              {"message", result.error().message}});
                      })));
}

}  // namespace vantorel::sandbox::routes
