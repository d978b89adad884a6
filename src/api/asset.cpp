/*
 * Starts office and Markdown conversions from a source URL and asks for their outcome by task or
 * job id. Each call builds a tenant path and leaves sending and envelope checks to Get or
 * PostForm, so callers receive the unwrapped data or a failure.
 */
#include <fmt/format.h>

#include "api/client.hpp"

namespace vantorel::api {

// This goes out as a GET although it creates a task, while the Markdown counterpart posts a form.
Result<RawJson> Client::AssetCreateOfficeConversionTask(const std::string& url) const {
  return Get(fmt::format("{}/tenant/{}/asset/upload/createofficeconversiontask", baseApi_, tenantUUID_), {{"url", url}});
}

Result<RawJson> Client::AssetGetOfficeConversionTask(const std::string& taskID) const {
  return Get(fmt::format("{}/tenant/{}/asset/upload/getofficeconversiontask", baseApi_, tenantUUID_),
             {{"task_id", taskID}});
}

Result<RawJson> Client::AssetCreateMarkdownConversionTask(const std::string& url) const {
  return PostForm(fmt::format("{}/tenant/{}/asset/upload/markdown", baseApi_, tenantUUID_), {{"url", url}});
}

Result<RawJson> Client::AssetGetMarkdownConversionContent(const std::string& jobID) const {
  return Get(fmt::format("{}/tenant/{}/asset/upload/markdown/content", baseApi_, tenantUUID_), {{"job_id", jobID}});
}

}  // namespace vantorel::api
