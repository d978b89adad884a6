#include "sandbox/routes/routes.hpp"

#include "sandbox/jobs.hpp"

namespace vantorel::sandbox::routes {

void registerAll(Router& router, Jobs& jobs) {
  for (auto family : {tenantRoutes, registryRoutes, courseRoutes, chapterRoutes, scenarioRoutes, elementRoutes,
                      taskRoutes, resourceRoutes, imageRoutes}) {
    router.add(family());
  }
  jobs.defineKind("review");
}

}  // namespace vantorel::sandbox::routes
