#pragma once
// Lab environments: the platform's playground, deduction and WebSocket
// parameter endpoints, and the services the platform hands out for them —
// a region's virtual-resource services (below /region) and the channel and
// token services of the messaging server (below /messaging). Remote commands
// never run on this machine and resources are records with a life cycle:
// their results say so.
#include <optional>
#include <string>
#include <string_view>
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
/// The credential the WebSocket parameters hand out: it entitles one user
/// of one business to the messaging channel and token services.
std::string messagingToken(const Signer& signer, const MessagingGrant& grant);
/// The grant a messaging credential carries, or nullopt when it is not one
/// this signer issued.
std::optional<MessagingGrant> messagingGrant(const Signer& signer, std::string_view token);
/// The channels a grant entitles its holder to subscribe to.
std::vector<std::string> grantedChannels(const MessagingGrant& grant);

/// The channel a playground's verdicts are published on.
std::string verdictChannel(std::string_view businessType, int64_t businessID);

/// Schedules the publication of a detection's verdict (a job of kind
/// "verdict" whose input region.cpp wrote) for when the job is due.
void announceVerdict(Broker& broker, const JobView& job);

}  // namespace vantorel::sandbox::routes
