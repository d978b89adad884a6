/*
 * Checks and hashes local media, uploads and converts it, and writes elements with the content
 * built from the results. Planning calls localMedia for size and hash; while the plan runs, its
 * operations store the addresses and images from uploadFile and convertDocument in ctx.media under
 * the element's path. createElement and updateElement read that entry through mediaContent, so
 * they have to run after the uploads and conversion of the same element.
 */
#include "coursefile/media.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "api/element.hpp"
#include "api/s3.hpp"
#include "command/element_media.hpp"
#include "coursefile/sha256.hpp"
#include "service/resource.hpp"
#include "support/json.hpp"

namespace vantorel::coursefile {
namespace {

using Json = nlohmann::json;

// Cuts at the last slash of either kind: "week1/slides.pdf" gives "slides.pdf", and a path without
// a slash comes back whole.
std::string lastElement(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty label list clears the selector. Otherwise the service also needs the course id, so ctx
// must already hold one for "course".
Status setSelector(ApplyContext& ctx, const Element& e, int64_t id) {
  if (e.resources.empty()) {
    auto cleared = ctx.client.TrainingElementSetResourceSelector(id, {});
    if (!cleared) return std::unexpected(cleared.error());
    return {};
  }
  service::ResourceService service(ctx.client);
  auto done = service.CreateTrainingElementResource(ctx.id("course"), id, e.resources);
  if (!done) return std::unexpected(done.error());
  return {};
}

// Absent and JSON null main points both become "", which createElement takes as nothing to send.
std::string mainPointsText(const Element& e) {
  return e.mainPoints && !e.mainPoints->is_null() ? json::marshal(*e.mainPoints) : std::string();
}

}  // namespace

Result<LocalMedia> localMedia(const std::filesystem::path& baseDir, const std::string& relative) {
  LocalMedia out;
  out.relative = relative;
  const std::filesystem::path given(relative);
  out.path = (given.is_absolute() ? given : baseDir / given).string();
  out.name = lastElement(relative);
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) return fail(fmt::format("{}: {}", out.path, std::strerror(errno)));
  // stat follows symbolic links, so a link to a regular file passes, while a folder stops here
  // before any hashing.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", out.path));
  out.size = static_cast<int64_t>(st.st_size);
  auto hash = sha256File(out.path);
  if (!hash) return std::unexpected(hash.error());
  out.sha256 = *hash;
  return out;
}

std::string sourceText(const Json& source, const char* key) {
  std::string text;
  // A null source gives "", so the planner can compare hashes without first checking that a source
  // was recorded.
  if (source.is_object()) (void)json::read(source, key, text);
  return text;
}

std::string sourceSummary(const Json& source) {
  const std::string file = sourceText(source, "file");
  if (file.empty()) return sourceText(source, "url");
  return fmt::format("{} (sha256 {})", file, sourceText(source, "sha256").substr(0, 12));
}

Result<std::string> uploadFile(const api::Client& client, const std::string& businessType, const LocalMedia& file) {
  // The size is the one localMedia measured when the plan was made; the file is not measured again
  // here.
  auto grant = client.S3GetPutURL(businessType, file.name, file.size);
  if (!grant) return fail(fmt::format("{}: 获取上传 URL 失败: {}", file.relative, grant.error().text));
  auto presigned = command::decodePresignedUpload(grant->view());
  if (!presigned) return fail(fmt::format("{}: 解析上传 URL 响应失败: {}", file.relative, presigned.error().text));
  if (auto ok = api::S3UploadFile(presigned->url, presigned->headers, file.path); !ok) {
    return fail(fmt::format("{}: 上传文件失败: {}", file.relative, ok.error().text));
  }
  return presigned->getURL;
}

Result<command::ConvertResult> convertDocument(const api::Client& client, const std::string& url) {
  return command::ConvertFileToImages(client, url);
}

Json mediaContent(const ApplyContext& ctx, const Element& e) {
  const auto it = ctx.media.find(e.path);
  // Without an entry in ctx.media the addresses and hashes come out empty, so this only makes
  // sense once the element's upload and convert operations have run.
  const ApplyContext::Media m = it == ctx.media.end() ? ApplyContext::Media{} : it->second;
  Json source = Json::object();
  Json content;
  if (e.type == "learn_material") {
    content = command::buildFileContent(e.name, m.documentURL, m.images, m.fileType);
    if (!e.file.empty()) {
      source["file"] = e.file;
      // The hash is what the planner compares on the next run; a source given by address has none
      // and is compared by the address itself.
      source["sha256"] = m.sha256;
    } else {
      source["url"] = e.fileURL;
    }
  } else {
    content = {{"description", ""},
               {"video", {{"cover", m.coverURL}, {"url", m.documentURL}, {"urlName", lastElement(e.file)}}}};
    source = {{"file", e.file}, {"sha256", m.sha256}, {"cover", e.cover}, {"cover_sha256", m.coverSha256}};
  }
  // Added last, because both branches above assign content as a whole.
  content[kSourceMember] = source;
  return content;
}

Result<int64_t> createElement(ApplyContext& ctx, const Element& e, int64_t scenarioID) {
  const bool media = !e.file.empty() || !e.fileURL.empty();
  const bool hasContent = e.content && !e.content->is_null();
  std::string content;
  if (media && e.type == "learn_material") content = contentText(mediaContent(ctx, e));
  // A video's content is held back here and goes through VideoEdit below, since that call needs
  // the new element's id.
  if (!media && hasContent && e.type != "video") content = contentText(*e.content);
  auto answer = ctx.client.ElementInit(scenarioID, e.type, e.name, content);
  if (!answer) return std::unexpected(answer.error());
  const int64_t id = api::extractElementID(answer->view());
  if (id == 0) return fail("the platform's answer to creating an element has no id");
  // Recorded before the follow-up calls, so ctx knows the element even when one of them fails.
  ctx.ids[e.path] = id;
  if (e.type == "video") {
    const std::string videoContent = media ? contentText(mediaContent(ctx, e)) : hasContent ? contentText(*e.content) : "";
    const std::string points = mainPointsText(e);
    if (!videoContent.empty() || !points.empty()) {
      if (auto r = ctx.client.VideoEdit(id, scenarioID, videoContent, points); !r) return std::unexpected(r.error());
    }
  }
  if (e.type == "training" && !e.resources.empty()) {
    if (auto ok = setSelector(ctx, e, id); !ok) return std::unexpected(ok.error());
  }
  return id;
}

Result<int64_t> updateElement(ApplyContext& ctx, const Element& e, int64_t id, int64_t scenarioID,
                              const ElementChanges& what) {
  std::optional<std::string> content;
  // Stays unset when neither flag is given, so a rename sends no content. The planner sets content
  // only when media is unchanged, so the two lines do not compete.
  if (what.media) content = contentText(mediaContent(ctx, e));
  if (what.content && e.content) content = contentText(*e.content);
  // A video takes two calls, the name through ElementUpdate and the rest through VideoEdit; other
  // types send name and content together.
  if (e.type == "video") {
    if (what.name) {
      if (auto r = ctx.client.ElementUpdate(id, e.type, e.name, 0, std::nullopt); !r) return std::unexpected(r.error());
    }
    if (content || what.mainPoints) {
      const std::string points = what.mainPoints ? mainPointsText(e) : "";
      if (auto r = ctx.client.VideoEdit(id, scenarioID, content.value_or(""), points); !r) {
        return std::unexpected(r.error());
      }
    }
  } else if (what.name || content) {
    if (auto r = ctx.client.ElementUpdate(id, e.type, what.name ? e.name : "", 0, content); !r) {
      return std::unexpected(r.error());
    }
  }
  if (what.selector) {
    if (auto ok = setSelector(ctx, e, id); !ok) return std::unexpected(ok.error());
  }
  return id;
}

}  // namespace vantorel::coursefile
