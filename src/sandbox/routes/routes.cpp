/*
 * Adds each family's route table to the router, then registers the job kinds; "build" is bound to
 * runImageBuild, and only the conversion kinds are given the object store.
 */
#include "sandbox/routes/routes.hpp"

#include "sandbox/jobs.hpp"

namespace vantorel::sandbox::routes {

void registerAll(Router& router, Jobs& jobs, ObjectStore& objects) {
  for (auto family : {tenantRoutes, registryRoutes, courseRoutes, chapterRoutes, scenarioRoutes, elementRoutes,
                      taskRoutes, resourceRoutes, imageRoutes, s3Routes, assetRoutes,
                      imageBuildRoutes, regionBuilderRoutes}) {
    router.add(family());
  }
  jobs.defineKind("review");
  jobs.defineKind("build", runImageBuild);
  defineConversionKinds(jobs, objects);
}

}  // namespace vantorel::sandbox::routes
