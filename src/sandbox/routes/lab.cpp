// What the lab families share: the mounts of the region and messaging
// services, their tokens, and the request origin for the URLs handed out.
#include "sandbox/routes/lab.hpp"

#include <fmt/format.h>

#include "sandbox/jobs.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

Response jsonAnswer(int status, const nlohmann::json& body) {
  Response response;
  response.status = status;
  response.body = json::marshal(body);
  return response;
}

// The region envelope: {"code", "data", "message"}. A conflict with the
// resource's state is an application error (HTTP 200, code 1), as region
// services report them; other refusals keep their HTTP status.
Response regionAnswer(const Out<nlohmann::json>& result) {
  if (result) return jsonAnswer(200, nlohmann::json{{"code", 0}, {"data", *result}, {"message", "success"}});
  if (result.error().http == 409) {
    return jsonAnswer(200, nlohmann::json{{"code", 1}, {"data", nullptr}, {"message", result.error().message}});
  }
  return jsonAnswer(result.error().http,
                    nlohmann::json{{"code", result.error().http}, {"data", nullptr}, {"message", result.error().message}});
}

std::optional<Refusal> requireToken(const Request& request, const std::string& token) {
  const std::string* authorization = request.header("authorization");
  if (authorization == nullptr || *authorization != token) return Refusal{401, "unauthorized: invalid token"};
  return std::nullopt;
}

Router routerOf(std::vector<Route> routes) {
  Router router;
  router.add(std::move(routes));
  return router;
}

}  // namespace

std::string origin(const Request& request) {
  const std::string* host = request.header("host");
  return "http://" + (host != nullptr && !host->empty() ? *host : std::string("127.0.0.1"));
}

std::string regionToken(const Signer& signer, std::string_view service) {
  return "region-" + signer.sign("region-token", service).substr(0, 40);
}

std::string messagingToken(const Signer& signer) { return "ws-" + signer.sign("messaging-token", "").substr(0, 40); }

std::string verdictChannel(std::string_view businessType, int64_t businessID) {
  return fmt::format("${}:detect:{}", businessType, businessID);
}

std::vector<App::Mount> labMounts(Router& platform, Jobs& jobs, LabServices lab) {
  platform.add(playgroundRoutes(lab));
  jobs.defineKind("resource");
  jobs.defineKind("verdict");

  std::vector<App::Mount> mounts;
  const std::string vrToken = regionToken(lab.signer, "vr_manager");
  const std::string remoteToken = regionToken(lab.signer, "remote_cmd");
  mounts.push_back(App::Mount{
      std::string(kRegionPrefix), routerOf(regionRoutes(lab)),
      [vrToken, remoteToken](const Request& request) {
        const bool remote = request.path.find("/remotecmd") != std::string::npos;
        return requireToken(request, remote ? remoteToken : vrToken);
      },
      regionAnswer});

  const std::string wsToken = messagingToken(lab.signer);
  auto admit = [wsToken](const Request& request) { return requireToken(request, wsToken); };
  // The channel service answers in a {"code", "data", "message"} envelope;
  // the token service answers its bare {"channels": [...]} document.
  std::vector<Route> messaging = messagingRoutes(lab);
  mounts.push_back(App::Mount{std::string(kMessagingPrefix) + "/channel", routerOf({messaging.at(0)}), admit,
                              [](const Out<nlohmann::json>& result) {
                                if (result) {
                                  return jsonAnswer(200, nlohmann::json{{"code", 0}, {"data", *result}, {"message", ""}});
                                }
                                return jsonAnswer(result.error().http, nlohmann::json{{"code", result.error().http},
                                                                                      {"message", result.error().message}});
                              }});
  mounts.push_back(App::Mount{std::string(kMessagingPrefix) + "/auth", routerOf({messaging.at(1)}), admit,
                              [](const Out<nlohmann::json>& result) {
                                if (result) return jsonAnswer(200, *result);
                                return jsonAnswer(result.error().http,
                                                  nlohmann::json{{"channels", nlohmann::json::array()},
                                                                 {"message", result.error().message}});
                              }});
  return mounts;
}

}  // namespace vantorel::sandbox::routes
