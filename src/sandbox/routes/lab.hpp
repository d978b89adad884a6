#pragma once
// Lab environments: the platform's playground, deduction and WebSocket
// parameter endpoints, and the services the platform hands out for them —
// a region's virtual-resource services (below /region) and the channel and
// token services of the messaging server (below /messaging). Remote commands
// never run on this machine and resources are records with a life cycle:
// their results say so.
#include <string>
#include <vector>

#include "sandbox/jobs.hpp"
#include "sandbox/messaging.hpp"
#include "sandbox/router.hpp"
#include "sandbox/signing.hpp"

namespace vantorel::sandbox::routes {

struct LabServices {
  const Signer& signer;
  Broker& broker;
};

/// Adds the platform's lab endpoints and the region and messaging services
/// (each with its own token and answer format) to `router`, and declares
/// the lab job kinds.
void addLabRoutes(Router& router, Jobs& jobs, LabServices lab);

std::vector<Route> playgroundRoutes(LabServices lab);
std::vector<Route> regionRoutes(LabServices lab);
std::vector<Route> messagingRoutes(LabServices lab);

// Tokens of the region services and of the WebSocket parameters; derived
// from the signer, so they survive a restart.
std::string regionToken(const Signer& signer, std::string_view service);
std::string messagingToken(const Signer& signer);

/// The channel a playground's verdicts are published on.
std::string verdictChannel(std::string_view businessType, int64_t businessID);

}  // namespace vantorel::sandbox::routes
