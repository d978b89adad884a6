// element create-or-update-learn-material and element create-or-update-video:
// upload local media through presigned addresses, convert documents, and
// write the element, reporting each step as a JSON line on stderr.
#include "command/element_media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/element.hpp"
#include "command/convert.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vantorel::command {
namespace {

// Counted in bytes, not characters: 13 Chinese characters of three bytes each take 39 and fit.
// Only learnMaterial applies it.
constexpr std::size_t kNameLimit = 40;

using log::Field;

// Makes the field that identifies a step in the progress lines, such as upload_to_s3,
// independently of the message text beside it.
Field event(const char* name) { return {"event", std::string(name)}; }

// Names a JSON kind for the error texts below. Null would fall into the default and be called a
// number, so callers deal with null before they ask.
std::string_view kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

/// The part after the last "/" or "\\".
std::string lastPathElement(const std::string& path) {
  // Both separators count on every platform: "docs\a/b.pdf" gives "b.pdf". A path that ends in a
  // separator gives an empty name.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The size of a file, or nullopt when it cannot be queried.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so the size is that of the target.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_size);
}

/// One presigned upload: ask for the address, decode it, PUT the file.
/// The three error prefixes name the file's role.
struct UploadMessages {
  // Each prefix is joined directly to the error text, so it has to bring its own colon and space.
  const char* getURL;
  const char* decode;
  const char* upload;
};

// Returns the address for reading the file back (getURL), not the one it was uploaded to, because
// the result ends up inside the element's content. The size is part of the request for the
// address, so the caller must have measured the file before.
Result<std::string> uploadFile(const api::Client& client, const std::string& businessType, const std::string& path,
                               const std::string& fileName, int64_t size, const UploadMessages& messages) {
  auto answer = client.S3GetPutURL(businessType, fileName, size);
  if (!answer) return fail(std::string(messages.getURL) + answer.error().text);
  auto presigned = decodePresignedUpload(answer->view());
  if (!presigned) return fail(std::string(messages.decode) + presigned.error().text);
  if (auto ok = api::S3UploadFile(presigned->url, presigned->headers, path); !ok)
    return fail(std::string(messages.upload) + ok.error().text);
  return presigned->getURL;
}

// Gets a document address, either given or from an upload, has it converted to images, and then
// creates or updates the element with a single request. Nothing is written to the element until
// the conversion has succeeded, so an earlier failure leaves an existing element as it was.
Status learnMaterial(const Invocation& in) {
  auto resolved = resolveClient()(in);
  if (!resolved) return std::unexpected(resolved.error());
  // This reference points into what `resolved` holds, so `resolved` must stay in scope for as long
  // as the client is used.
  const api::Client& client = **resolved;
  const std::string& url = in.string("url");
  const std::string& file = in.string("file");
  std::string name = in.string("name");
  const int64_t scenarioID = in.integer("scenario-id");
  const int64_t elementID = in.integer("element-id");
  log::JsonLogger progress(STDERR_FILENO, log::Level::Info);

  std::string documentURL;
  // Exactly one source is allowed: this branch rejects having neither, the other rejects having
  // both.
  if (url.empty()) {
    if (file.empty()) output::Fail("需要提供 --url 或 --file 之一");
    auto size = fileSize(file);
    if (!size) return fail(fmt::format("文件不存在: {}", file));
    const std::string fileName = lastPathElement(file);
    progress.info("uploading to S3", {event("upload_to_s3"), {"file", fileName}, {"size", *size}});
    auto getURL = uploadFile(client, "upload_course_make_ppt", file, fileName, *size,
                             {"获取上传 URL 失败: ", "解析上传 URL 响应失败: ", "上传文件失败: "});
    if (!getURL) return std::unexpected(getURL.error());
    progress.info("uploaded to S3", {event("upload_to_s3_done"), {"get_url", *getURL}});
    // A new element made from an uploaded file gets its default name here, which leaves the
    // fallback after the conversion to the --url case.
    if (name.empty() && elementID == 0) name = "资料";
    documentURL = *getURL;
  } else {
    if (!file.empty()) output::Fail("--url 和 --file 不能同时使用");
    documentURL = url;
  }

  // The conversion works from an address and not from a local path, which is why a local file has
  // to be uploaded first.
  auto converted = ConvertFileToImages(client, documentURL);
  if (!converted) return std::unexpected(converted.error());
  // With an element id given, an empty name stays empty, both in the update request and in the
  // markup.
  if (elementID == 0 && name.empty()) name = converted->fileName;
  // The cut comes before the content is built, so the element and the image markup inside it carry
  // the same shortened name.
  name = cutBytes(std::move(name), kNameLimit);
  const std::string content =
      json::marshal(buildFileContent(name, documentURL, converted->images, converted->fileType));

  // An id of 0 or less creates an element, a positive one updates it. The content is the same in
  // both cases.
  printOrFail(elementID <= 0 ? client.ElementInit(scenarioID, "learn_material", name, content)
                             : client.ElementUpdate(elementID, "learn_material", name, scenarioID, content));
  return {};
}

// Uploads the video, then the cover, then reads the main points, and only after that touches the
// element. An error in those earlier steps therefore leaves no new element behind and an existing
// one unchanged. Creating and updating part ways at the end, since a new element has no id to edit
// until it exists.
Status video(const Invocation& in) {
  auto resolved = resolveClient()(in);
  if (!resolved) return std::unexpected(resolved.error());
  const api::Client& client = **resolved;
  const std::string& videoPath = in.string("video");
  const std::string& coverPath = in.string("cover");
  const int64_t scenarioID = in.integer("scenario-id");
  const int64_t elementID = in.integer("element-id");
  std::string name = in.string("name");
  log::JsonLogger progress(STDERR_FILENO, log::Level::Info);

  const std::string videoName = lastPathElement(videoPath);
  if (elementID == 0 && name.empty()) {
    // Only the last extension is dropped: "intro.final.mp4" becomes "intro.final", and a name
    // without a dot is kept whole.
    const auto dot = videoName.rfind('.');
    name = dot == std::string::npos ? videoName : videoName.substr(0, dot);
  }

  auto videoSize = fileSize(videoPath);
  if (!videoSize) return fail(fmt::format("视频文件不存在: {}", videoPath));
  progress.info("uploading video", {event("upload_video"), {"file", videoName}, {"size", *videoSize}});
  auto videoURL = uploadFile(client, "upload_course_make_video", videoPath, videoName, *videoSize,
                             {"获取视频上传 URL 失败: ", "解析视频上传 URL 响应失败: ", "上传视频失败: "});
  if (!videoURL) return std::unexpected(videoURL.error());
  progress.info("video uploaded", {event("upload_video_done"), {"get_url", *videoURL}});

  auto coverSize = fileSize(coverPath);
  if (!coverSize) return fail(fmt::format("封面文件不存在: {}", coverPath));
  const std::string coverName = lastPathElement(coverPath);
  progress.info("uploading cover", {event("upload_cover"), {"file", coverName}, {"size", *coverSize}});
  auto coverURL = uploadFile(client, "upload_course_make_cover", coverPath, coverName, *coverSize,
                             {"获取封面上传 URL 失败: ", "解析封面上传 URL 响应失败: ", "上传封面失败: "});
  if (!coverURL) return std::unexpected(coverURL.error());
  progress.info("cover uploaded", {event("upload_cover_done"), {"get_url", *coverURL}});

  auto mainPointsText = resolveContent(in.string("main-points"));
  if (!mainPointsText) return std::unexpected(mainPointsText.error());
  // nlohmann::json turns a brace list into an object when every entry is a pair that starts with a
  // string. This gives an object with an empty description and a video object holding cover, url
  // and urlName, where urlName is the local file name without its directories.
  const std::string content = json::marshal(nlohmann::json{
      {"description", ""}, {"video", {{"cover", *coverURL}, {"url", *videoURL}, {"urlName", videoName}}}});
  // Stays empty when no main points were given, and writeMainPoints then sends no request.
  std::string mainPoints;
  if (!mainPointsText->empty()) {
    auto encoded = reencodeMainPoints(*mainPointsText);
    if (!encoded) return fail("解析 main-points 失败: " + encoded.error().text);
    mainPoints = std::move(*encoded);
  }

  // Writes the main points in a request of their own, with the content argument left empty. A
  // failure is only a warning, because by then the element exists and the run should still print
  // its answer. The lambda captures by reference, so it must be used while these locals are alive.
  auto writeMainPoints = [&](int64_t id) {
    if (mainPoints.empty()) return;
    if (auto written = client.VideoEdit(id, scenarioID, "", mainPoints); !written)
      progress.warn("写入 main_points 失败", {{"error", written.error().text}});
  };

  if (elementID < 1) {
    progress.info("creating element", {event("save_element"), {"mode", std::string("create")}});
    // The element is created with empty content, and the real content follows through VideoEdit
    // once the answer has given the new id.
    auto created = client.ElementInit(scenarioID, "video", name, "");
    // FailErr has to end the run here, as `created` is dereferenced right below.
    if (!created) output::FailErr(created.error());
    const int64_t newID = api::extractElementID(created->view());
    // Without a positive id there is nothing to edit, so both writes are skipped. The done line
    // and the creation answer still come out.
    if (newID > 0) {
      progress.info("writing content via edit", {event("write_content"), {"element_id", newID}});
      // A failed content write does not stop the run: it is logged as a warning, the main points
      // are still tried, and stdout receives the creation answer.
      if (auto written = client.VideoEdit(newID, scenarioID, content, ""); !written)
        progress.warn("写入 content 失败，元素已创建但内容为空", {{"error", written.error().text}});
      writeMainPoints(newID);
    }
    progress.info("element created", {event("done"), {"element_id", newID}});
    output::OK(created->view());
    return {};
  }

  progress.info("updating element", {event("save_element"), {"element_id", elementID}, {"mode", std::string("update")}});
  // For an existing element this edit is the main request, so its failure ends the run before the
  // main points are sent, unlike the warning on the creation path.
  auto edited = client.VideoEdit(elementID, scenarioID, content, "");
  if (!edited) output::FailErr(edited.error());
  writeMainPoints(elementID);
  progress.info("element updated", {event("done"), {"element_id", elementID}});
  // Prints the answer to the content edit; the one to the main points request is not shown.
  output::OK(edited->view());
  return {};
}

}  // namespace

// Builds the content document of a learn_material element. The markup holds one image tag per
// converted image, in the order given and all with the same name, for every file type. Without
// images it is an empty string.
nlohmann::json buildFileContent(const std::string& name, const std::string& documentURL,
                                const std::vector<std::string>& images, const std::string& fileType) {
  std::string markup;
  for (const auto& image : images) markup += fmt::format("<img material name='{}' src=\"{}\" />", name, image);
  // A PDF is listed by its own address, any other type by its images: a PPTX with three slide
  // images gives three entries, a PDF of three pages gives one. Both branches are made json values
  // because the conditional operator needs a common type.
  nlohmann::json fileURL = fileType == "pdf" ? nlohmann::json::array({documentURL}) : nlohmann::json(images);
  return nlohmann::json{{"file_list", nlohmann::json::array()},
                        {"file_url", std::move(fileURL)},
                        {"material_content", std::move(markup)},
                        {"type", fileType}};
}

// Reads the upload address, the read address and the headers to send with the upload. Headers that
// are absent or null are no error and leave the map empty.
Result<PresignedUpload> decodePresignedUpload(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return std::unexpected(value.error());
  PresignedUpload out;
  if (auto ok = json::read(*value, "url", out.url); !ok) return std::unexpected(ok.error());
  if (auto ok = json::read(*value, "get_url", out.getURL); !ok) return std::unexpected(ok.error());
  const nlohmann::json* headers = json::find(*value, "headers");
  if (headers == nullptr || headers->is_null()) return out;
  if (!headers->is_object())
    return fail(fmt::format("json: cannot unmarshal {} into Go struct field .headers of type map[string][]string",
                            kindOf(*headers)));
  for (const auto& [name, values] : headers->items()) {
    // Indexing creates the entry before the value is looked at, so a header whose value is null is
    // kept with an empty list instead of being dropped.
    auto& list = out.headers[name];
    if (values.is_null()) continue;
    if (!values.is_array())
      return fail(fmt::format("json: cannot unmarshal {} into Go struct field .headers of type []string", kindOf(values)));
    for (const auto& v : values) {
      if (v.is_null()) {
        // A null inside the list becomes an empty string, which keeps the number and order of the
        // values.
        list.emplace_back();
      } else if (v.is_string()) {
        list.push_back(v.get<std::string>());
      } else {
        return fail(fmt::format("json: cannot unmarshal {} into Go struct field .headers of type string", kindOf(v)));
      }
    }
  }
  return out;
}

// Checks that the text is an array of objects and returns it serialised again, so the spacing of
// the input is not carried over. Null is accepted both as the whole document and as an entry: an
// array of null and an empty object passes, while an array holding 1 fails with "number" in the
// message.
Result<std::string> reencodeMainPoints(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_null()) {
    // In the messages below, fmt prints the doubled braces as a single pair, so the type reads
    // "interface {}".
    if (!value->is_array())
      return fail(fmt::format("json: cannot unmarshal {} into Go value of type []map[string]interface {{}}",
                              kindOf(*value)));
    for (const auto& item : *value)
      if (!item.is_object() && !item.is_null())
        return fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                kindOf(item)));
  }
  // This must come after the checks and before marshal, because it changes the parsed value in
  // place and the text is made from that value.
  json::numbersToDouble(*value);
  return json::marshal(*value);
}

// Takes the name by value so that a caller can move it in. With a limit of 40, a name of 45 bytes
// keeps its first 40 and one of 40 is returned unchanged.
std::string cutBytes(std::string name, std::size_t limit) {
  if (name.size() > limit) name.resize(limit);
  return name;
}

// What assistants read about these commands (the MCP tool descriptions).
constexpr ArgumentNote kLearnMaterialArgs[] = {
    {"url", "Public URL of a PPTX or PDF."},
    {"file", "A local PPTX or PDF, uploaded first."},
    {"scenario-id", "Scenario (小节) id: the `id` from scenario_create or scenario_list."},
    {"element-id", "An existing learn_material element to update; leave it out to create one."},
};
// The optional name flag has no note here or in kLearnMaterialArgs.
constexpr ArgumentNote kVideoArgs[] = {
    {"video", "The local video file."},
    {"cover", "The local cover image."},
    {"scenario-id", "Scenario (小节) id: the `id` from scenario_create or scenario_list."},
    {"element-id", "An existing video element to update; leave it out to create one."},
    {"main-points", "Key points: an array of objects."},
};
// The keys repeat the names given to the two leaves below and have to change together with them.
constexpr LeafNotes kMediaNotes[] = {
    {"create-or-update-learn-material",
     {"Turns a PPTX/PDF (a URL, or a local file that is uploaded first) into slide images and creates or "
      "updates a learn_material element with them; waits for the conversion (progress is reported). The "
      "result holds the element.",
      kLearnMaterialArgs}},
    {"create-or-update-video",
     {"Uploads a video and its cover and creates or updates a video element with them (progress is "
      "reported).",
      kVideoArgs}},
};

// These leaves hand their handlers only the invocation, so learnMaterial and video call
// resolveClient themselves, unlike the handlers that receive a client. The scenario id is required
// even for an update because the update requests carry it too. The notes are attached here, before
// the caller merges the commands into its own list.
std::vector<CommandSpec> elementMediaCommands() {
  return withNotes(kMediaNotes, {
      leaf("create-or-update-learn-material",
                   "通过文件 URL 或本地文件创建/更新 learn_material 元素（支持 PPTX/PDF，自动转换）",
                   {stringFlag("url", "文件 URL，支持 PPTX 和 PDF（与 --file 二选一）"),
                    filePath(stringFlag("file", "本地 PPTX/PDF 文件路径（与 --url 二选一，自动上传到 S3）")),
                    alias(stringFlag("name", "内容名称（可选，默认从文件名提取）"), "-n"),
                    required(intFlag("scenario-id", "所属小节 ID（必填）")),
                    intFlag("element-id", "元素 ID（可选，有则更新，无则创建）")},
                   learnMaterial),
      leaf("create-or-update-video", "上传视频和封面到 S3 并创建/更新 video 元素",
                   {required(filePath(stringFlag("video", "本地视频文件路径（必填）"))),
                    required(filePath(stringFlag("cover", "本地封面图片路径（必填）"))),
                    required(intFlag("scenario-id", "所属小节 ID（必填）")),
                    intFlag("element-id", "元素 ID（可选，有则更新，无则创建）"),
                    textOrFile(stringFlag("main-points", "知识点 JSON 数组或 @文件路径（可选）")),
                    alias(stringFlag("name", "元素名称（可选，默认从视频文件名取）"), "-n")},
                   video),
  });
}

}  // namespace vantorel::command
