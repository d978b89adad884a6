#pragma once
// The platform client: every endpoint operation is a method of Client,
// declared here grouped by endpoint family and defined in one .cpp per
// family. Each request ends in parse(), which unwraps the platform envelope
// {"status","message","data"} and returns `data` as raw JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

/// Raw JSON text kept inside the response body it came from (no copy).
/// Empty when the platform sent no `data`.
class RawJson {
 public:
  RawJson() = default;
  RawJson(std::string buffer, std::size_t offset, std::size_t length)
      : buffer_(std::move(buffer)), offset_(offset), length_(length) {}
  explicit RawJson(std::string text) : buffer_(std::move(text)), offset_(0), length_(buffer_.size()) {}

  std::string_view view() const { return std::string_view(buffer_).substr(offset_, length_); }
  bool empty() const { return length_ == 0; }
  std::string str() const { return std::string(view()); }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
};

using Params = http::Params;

class Client {
 public:
  /// Never fails, performs no I/O. Trailing "/" of `baseURL` are removed.
  static std::shared_ptr<Client> New(std::string baseURL, std::string jwtToken, std::string tenantUUID);

  const std::string& baseApi() const { return baseApi_; }
  const std::string& tenantUUID() const { return tenantUUID_; }

  Result<RawJson> Get(const std::string& url, const Params& params = {}) const;
  /// An empty map sends an empty body without Content-Type.
  Result<RawJson> PostForm(const std::string& url, const Params& params = {}) const;
  /// `body` is already-encoded JSON (json::marshal of a map or record).
  Result<RawJson> PostJSON(const std::string& url, std::string body) const;
  Result<RawJson> PostJSON(const std::string& url, const nlohmann::json& body) const;
  Result<RawJson> PostJSON(const std::string& url, const nlohmann::ordered_json& body) const;

  /// The envelope check shared by every request.
  static Result<RawJson> parse(Result<http::Response> response);

  // ---- tenant and registry ------------------------------------------------
  Result<RawJson> TenantDetail() const;
  Result<RawJson> TenantBaseList() const;
  Result<RawJson> RepositoryCreate() const;
  Result<RawJson> RepositoryDetail() const;
  Result<RawJson> AccountGet() const;

  // ---- courses ------------------------------------------------------------
  /// `type` and `cooperation` travel only when set; `creator_ids` only when
  /// non-empty, as the compact JSON array text ("[1,2]").
  Result<RawJson> CourseList(int64_t page, int64_t pageSize, const std::string& name, std::optional<int64_t> type,
                             std::optional<int64_t> cooperation, const std::vector<int64_t>& creatorIDs) const;
  Result<RawJson> CourseAuthorList(int64_t page, int64_t pageSize, const std::string& name) const;
  Result<RawJson> CourseGet(int64_t courseID) const;
  Result<RawJson> CourseCreate(const std::string& name, int64_t type, const std::string& description,
                               std::optional<int64_t> period) const;
  /// Texts travel only when non-empty, `period` only when set.
  Result<RawJson> CourseUpdate(int64_t courseID, const std::string& name, const std::string& description,
                               const std::string& poster, std::optional<int64_t> period) const;
  Result<RawJson> CourseDelete(int64_t courseID) const;
  /// Sends the text wrapped as the compact JSON {"json": text}.
  Result<RawJson> CourseIntroduceEdit(int64_t courseID, const std::string& introduce) const;
  /// Both return the apply id of the submission (0 when the answer has none).
  Result<int64_t> CoursePublish(int64_t courseID, const std::string& name, const std::string& description,
                                int64_t pubLevel, int64_t versionType) const;
  Result<int64_t> CoursePublishVersion(int64_t courseID, int64_t marketCourseID, const std::string& name,
                                       const std::string& description, int64_t pubLevel, int64_t versionType) const;
  Result<RawJson> CoursePublishStatus(int64_t applyID) const;
  Result<RawJson> CoursePublishDetail(int64_t applyID) const;

  // ---- chapters and scenarios ---------------------------------------------
  Result<RawJson> ChapterList(int64_t courseID) const;
  Result<RawJson> ChapterCreate(const std::string& name, int64_t courseID, std::optional<int64_t> listorderID) const;
  Result<RawJson> ChapterUpdate(int64_t chapterID, const std::string& name, int64_t courseID) const;
  Result<RawJson> ChapterDelete(int64_t chapterID) const;
  /// The complete new order: ids[0], ids[1], ... beside `course_id`.
  Result<RawJson> ChapterReorder(int64_t courseID, const std::vector<int64_t>& ids) const;

  Result<RawJson> ScenarioList(int64_t chapterID) const;
  Result<RawJson> ScenarioGet(int64_t scenarioID) const;
  Result<RawJson> ScenarioCreate(const std::string& name, int64_t chapterID, const std::string& description,
                                 std::optional<int64_t> duration, std::optional<int64_t> listorderID) const;
  Result<RawJson> ScenarioUpdate(int64_t scenarioID, const std::string& name, const std::string& description,
                                 std::optional<int64_t> duration) const;
  Result<RawJson> ScenarioDelete(int64_t scenarioID) const;
  Result<RawJson> ScenarioReorder(int64_t chapterID, const std::vector<int64_t>& ids) const;
  Result<RawJson> ScenarioLock(int64_t scenarioID) const;
  Result<RawJson> ScenarioUnlock(int64_t scenarioID) const;
  Result<RawJson> ScenarioLockStatus(int64_t scenarioID) const;
  Result<RawJson> ScenarioPreview(int64_t scenarioID) const;

  // ---- content elements ---------------------------------------------------
  Result<RawJson> ElementList(int64_t courseID, int64_t scenarioID, int64_t page, int64_t pageSize) const;
  Result<RawJson> ElementGet(int64_t elementID) const;
  /// `content` is sent (as a JSON string) only when non-empty.
  Result<RawJson> ElementInit(int64_t scenarioID, const std::string& type, const std::string& name,
                              const std::string& content) const;
  /// `name` travels only when non-empty, `scenario_id` only when positive,
  /// `content` whenever given (the empty text included). `training`
  /// elements are edited through the v2 path.
  Result<RawJson> ElementUpdate(int64_t elementID, const std::string& type, const std::string& name,
                                int64_t scenarioID, const std::optional<std::string>& content) const;
  Result<RawJson> ElementDelete(int64_t elementID) const;
  /// Edits a video element: `scenario_id` always, `content` and
  /// `main_points` (both JSON texts sent as strings) only when non-empty.
  Result<RawJson> VideoEdit(int64_t elementID, int64_t scenarioID, const std::string& content,
                            const std::string& mainPoints) const;

  // ---- training tasks and conditions --------------------------------------
  /// Members of a task create or edit; empty texts are left out.
  struct TaskRequest {
    std::string name;
    int64_t layer = 0;
    int64_t listorderID = 0;
    std::string description;
    std::string analysis;
  };
  Result<RawJson> TaskCreate(int64_t elementID, const TaskRequest& task) const;
  Result<RawJson> TaskList(int64_t elementID) const;
  Result<RawJson> TaskGet(int64_t elementID, int64_t taskID) const;
  Result<RawJson> TaskUpdate(int64_t elementID, int64_t taskID, const TaskRequest& task) const;
  Result<RawJson> TaskDelete(int64_t elementID, int64_t taskID) const;
  /// Positions follow the order of `taskIDs`, from 0, all on layer 0.
  Result<RawJson> TaskReorder(int64_t elementID, const std::vector<int64_t>& taskIDs) const;
  /// The condition bodies are sent as given.
  Result<RawJson> TaskConditionCreate(int64_t elementID, int64_t taskID, const nlohmann::json& body) const;
  Result<RawJson> TaskConditionUpdate(int64_t elementID, int64_t taskID, int64_t conditionID,
                                      const nlohmann::json& body) const;
  Result<RawJson> TaskConditionDelete(int64_t elementID, int64_t taskID, int64_t conditionID) const;

  // ---- object storage -----------------------------------------------------
  // Presigned uploads themselves (S3UploadFile, S3Upload) are in api/s3.hpp.
  Result<RawJson> S3GetPutURL(const std::string& businessType, const std::string& fileName, int64_t fileSize) const;
  Result<RawJson> S3GetURL(const std::string& resourceURL, const std::string& businessType) const;
  /// Upload configuration of a business type (no tenant parameter).
  Result<RawJson> S3GetConfig(const std::string& businessType) const;

  // ---- assets and document conversion -------------------------------------
  /// Starts converting an office document (PPTX or PDF) into images.
  Result<RawJson> AssetCreateOfficeConversionTask(const std::string& url) const;
  Result<RawJson> AssetGetOfficeConversionTask(const std::string& taskID) const;
  /// Starts parsing a markdown bundle (a ZIP archive).
  Result<RawJson> AssetCreateMarkdownConversionTask(const std::string& url) const;
  Result<RawJson> AssetGetMarkdownConversionContent(const std::string& jobID) const;

  // ---- course resources ---------------------------------------------------
  // The request record lives in api/resource.hpp; the elaborated name keeps
  // this header free of that include.
  Result<RawJson> ResourceDefinitionList() const;
  Result<RawJson> ResourceCreate(int64_t courseID, const struct ResourceCreateRequest& request) const;
  Result<RawJson> ResourceUpdate(int64_t courseID, int64_t resourceID,
                                 const struct ResourceCreateRequest& request) const;
  Result<RawJson> ResourceLabelsEdit(int64_t courseID, int64_t resourceID,
                                     const std::map<std::string, std::string>& labels) const;
  Result<RawJson> ResourceList(int64_t courseID) const;
  Result<RawJson> ResourceLabelList(int64_t courseID) const;
  Result<RawJson> ResourceDelete(int64_t courseID, int64_t resourceID) const;
  /// `selector`: one {label key: label value} object per label, in order.
  Result<RawJson> TrainingElementSetResourceSelector(
      int64_t elementID, const std::vector<std::map<std::string, std::string>>& selector) const;
  Result<RawJson> ElementResourceList(const std::string& elementType, int64_t elementID) const;

  // ---- images and image builds --------------------------------------------
  /// GET image/list: page and page_size always; name when non-empty;
  /// images_type when given (100 = all types).
  Result<RawJson> ImageList(int64_t page, int64_t pageSize, const std::string& name,
                            std::optional<int64_t> imagesType) const;
  /// GET image-families/list?type=N (0 container, 1 virtual machine).
  Result<RawJson> ImageFlavors(int64_t imageType) const;
  /// POST image-builder/image/save. An empty min flavor becomes the default
  /// and is validated (nothing is sent when it is malformed); an empty
  /// connection configuration becomes the default one. The configuration
  /// travels as a JSON string.
  Result<RawJson> ImageSave(const std::string& imageName, const std::string& imageTag,
                            const std::string& connConfig, const std::string& minFlavor) const;

  // Image builds: the build record, its tag, the tag's Dockerfile and
  // context files, the build payload, and the build histories.
  struct ImageBuildCreateRequest {
    std::string name;
    std::string alias;
    int64_t type = 0;   ///< 0 container
    int64_t isWin = 0;
    std::string readme;                     ///< omitted when empty
    std::optional<nlohmann::json> content;  ///< omitted when absent
    std::optional<int64_t> vmImage;         ///< null when absent; always sent
  };
  struct ImageBuildCreatePayloadRequest {
    std::string baseImageID;
    std::string baseImageTag;
    std::string dockerfile;
    int64_t tagID = 0;
  };
  struct ImageBuildFilesStoreFile {
    std::string name;
    int64_t size = 0;
    std::string type;
    std::string path;
    std::string address;
  };
  Result<RawJson> ImageBuildCreate(const ImageBuildCreateRequest& request) const;
  Result<RawJson> ImageBuildTagCreate(int64_t buildID, const std::string& name) const;
  Result<RawJson> ImageBuildTagUpdate(int64_t tagID, const std::string& dockerfile) const;
  Result<RawJson> ImageBuildCreatePayload(const ImageBuildCreatePayloadRequest& request) const;
  /// Registers uploaded context files under a tag; every member is sent.
  Result<RawJson> ImageBuildFilesStore(int64_t tagID, const std::string& parent,
                                       const std::vector<ImageBuildFilesStoreFile>& files) const;
  Result<RawJson> ImageBuildGet(int64_t buildID) const;
  Result<RawJson> ImageBuildHistoryList(int64_t tagID) const;
  Result<RawJson> ImageBuildHistoryUpdate(int64_t historyID, int64_t status) const;
  /// `connConfig` travels as a JSON string holding the configuration text.
  Result<RawJson> ImageBuildHistoryDebug(int64_t historyID, const std::string& connConfig) const;
  Result<RawJson> ImageBuildHistoryPush(int64_t historyID) const;

  // ---- playground and deduction -------------------------------------------
  // Playground and deduction paths carry no tenant segment.
  /// GET v2/playground/ with `extra` always sent empty.
  Result<RawJson> PlaygroundInit(int64_t businessID, int64_t contentID, const std::string& businessType) const;
  Result<RawJson> PlaygroundCatalog(const std::string& businessType, int64_t businessID,
                                    const std::string& clientVersion) const;
  Result<RawJson> PlaygroundHeartbeat(const Params& params) const;
  Result<RawJson> PlaygroundResourceList(const std::string& businessType, int64_t businessID, int64_t elementID,
                                         int64_t courseID, int64_t scenarioID) const;
  Result<RawJson> PlaygroundTaskList(const std::string& uuid) const;
  /// The resource payload of an existing playground (UUID in the path).
  Result<RawJson> PlaygroundVPayload(const std::string& uuid) const;
  /// `use_saved` and `saved_image_id` travel only when `useSaved`.
  Result<RawJson> PlaygroundPayload(const std::string& businessType, int64_t businessID,
                                    const std::string& contentResourceIDs, bool useSaved,
                                    int64_t savedImageID) const;
  /// The WebSocket connection parameters (an array of entries).
  Result<RawJson> WsPayload(const Params& params) const;
  /// The detection payload; `user_input` is always sent, even empty.
  Result<RawJson> DetectPayload(const std::string& uuid, int64_t conditionID, const std::string& userInput) const;
  /// Stores a detection verdict; `result` must be a JSON object.
  Result<RawJson> DetectSave(const nlohmann::json& result) const;
  Result<RawJson> DetectSubmitLog(const std::string& uuid, int64_t conditionID, int64_t page,
                                  int64_t pageSize) const;
  Result<RawJson> DeductionConfig(const Params& params) const;
  Result<RawJson> DeductionCert(const Params& params) const;

 private:
  Client(std::string baseApi, std::string tenantUUID, std::unique_ptr<http::HttpClient> http);

  std::string baseApi_;
  std::string tenantUUID_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace vantorel::api
