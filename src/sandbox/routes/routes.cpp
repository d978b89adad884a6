#include "sandbox/routes/routes.hpp"

#include "sandbox/jobs.hpp"

namespace vantorel::sandbox::routes {

void registerAll(Router& router, Jobs& jobs) {
  for (auto family : {tenantRoutes, registryRoutes, courseRoutes, chapterRoutes, scenarioRoutes, elementRoutes,
                      taskRoutes, resourceRoutes, imageRoutes,
                      imageBuildRoutes, regionBuilderRoutes}) {
    router.add(family());
  }
  jobs.defineKind("review");
  jobs.defineKind("build", runImageBuild);
}

}  // namespace vantorel::sandbox::routes
