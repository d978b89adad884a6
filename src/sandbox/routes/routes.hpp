#pragma once
// The platform's endpoint families, one file each, mirroring the client's
// src/api/ layout. Each family returns its table of routes; registerAll()
// is the one place that lists the families and the job kinds.
#include <vector>

#include "sandbox/router.hpp"
#include "support/error.hpp"

namespace vantorel::sandbox {
class Jobs;
class ObjectStore;
class Records;
struct JobContext;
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
std::vector<Route> imageBuildRoutes();
std::vector<Route> regionBuilderRoutes();
std::vector<Route> s3Routes();
std::vector<Route> assetRoutes();

/// Job kinds whose work needs the object store.
void defineConversionKinds(Jobs& jobs, ObjectStore& objects);

void registerAll(Router& router, Jobs& jobs, ObjectStore& objects);

/// The work of a "build" job: the region builder's simulated build.
Result<nlohmann::json> runImageBuild(JobContext& context);

/// What a fresh tenant starts with: the image catalogue.
void seedCatalogue(Records& records);

}  // namespace vantorel::sandbox::routes
