#pragma once
// The platform's endpoint families, one file each, mirroring the client's
// src/api/ layout. Each family returns its table of routes; registerAll()
// is the one place that lists the families and the job kinds.
#include <vector>

#include "sandbox/router.hpp"

namespace vantorel::sandbox {
class Jobs;
class Records;
}  // namespace vantorel::sandbox

namespace vantorel::sandbox::routes {

std::vector<Route> tenantRoutes();
std::vector<Route> registryRoutes();
std::vector<Route> courseRoutes();
std::vector<Route> chapterRoutes();
std::vector<Route> scenarioRoutes();
std::vector<Route> elementRoutes();
std::vector<Route> taskRoutes();
std::vector<Route> resourceRoutes();
std::vector<Route> imageRoutes();

void registerAll(Router& router, Jobs& jobs);

/// What a fresh tenant starts with: the image catalogue.
void seedCatalogue(Records& records);

}  // namespace vantorel::sandbox::routes
