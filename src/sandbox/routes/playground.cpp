// The platform's lab endpoints: playgrounds (init, catalogue, heartbeat,
// resource and task lists, payloads), the WebSocket parameters, detection
// payloads, results and logs, and deduction.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "sandbox/jobs.hpp"
#include "sandbox/object_store.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/lab.hpp"
#include "sandbox/routes/lab_documents.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

constexpr std::string_view kPlayground = "playground";
constexpr std::string_view kDetectResult = "detect_result";
// In seconds, since sealDocument adds it to a Unix time in seconds: 7200, which payloadOf also
// reports as expires_in.
constexpr int64_t kPayloadSeconds = 2 * 3600;
// In milliseconds, since it is added to nowMs(): 1,800,000.
constexpr int64_t kHeartbeatMs = 30 * 60 * 1000;

Out<nlohmann::json> playgroundByUuid(Ctx& ctx, const std::string& uuid) {
  // A missing uuid is a bad request (400), an unknown one is not found; handlers pass the raw
  // query value and rely on this check.
  if (uuid.empty()) return badRequest("缺少参数 uuid");
  auto playground = findByText(ctx.records, kPlayground, "uuid", uuid);
  if (!playground) return notFound(fmt::format("playground {} 不存在", uuid));
  return std::move(*playground);
}

// The business a lab endpoint names. The sandbox opens businesses of one
// type, classrooms (a scenario preview opens one); any other id is unknown.
Out<nlohmann::json> business(Ctx& ctx, const std::string& type, int64_t id) {
  // The type is tested before the lookup, so an id given with another type never reaches the
  // classroom records. Both cases answer not found and differ only in the message.
  auto classroom = type == "classroom" ? ctx.records.get(kind::kClassroom, id) : std::nullopt;
  if (!classroom) {
    return notFound(type == "classroom" ? fmt::format("班级 {} 不存在", id) : fmt::format("业务 {} 不存在", id));
  }
  return std::move(*classroom);
}

// The business of a query or form: business_type (default "classroom")
// and a required business_id.
Out<nlohmann::json> businessOf(Ctx& ctx, const Params& params) {
  auto businessID = requireInt(params, "business_id");
  if (!businessID) return passOn(businessID);
  // The default type is repeated in init, catalog, heartbeat, payloadByBusiness and wsPayload.
  // Change them together, or the type checked here differs from the one stored or echoed.
  return business(ctx, textOr(params, "business_type", "classroom"), *businessID);
}

// Finds or creates a playground for a content element and a business. Calling it again with the
// same ids returns the existing record, so its uuid stays valid for the client.
Out<nlohmann::json> init(Ctx& ctx) {
  auto businessID = requireInt(ctx.query(), "business_id");
  if (!businessID) return passOn(businessID);
  auto contentID = requireInt(ctx.query(), "content_id");
  if (!contentID) return passOn(contentID);
  const std::string businessType = textOr(ctx.query(), "business_type", "classroom");
  auto classroom = business(ctx, businessType, *businessID);
  if (!classroom) return classroom;
  auto element = mustGet(ctx.records, kind::kElement, *contentID, "内容元素");
  if (!element) return element;
  // Both ids may exist and still not belong together: an element of course 9 requested through a
  // classroom of course 7 is answered as not found.
  if (memberInt(*element, "course_id") != memberInt(*classroom, "course_id")) {
    return notFound(fmt::format("内容元素 {} 不在班级 {} 的课程中", *contentID, *businessID));
  }
  // The list already holds only playgrounds below this element, so just the business is compared.
  // Id and type must both match, because several classrooms can open the same element.
  for (auto& existing : ctx.records.list(kPlayground, *contentID)) {
    if (memberInt(existing, "business_id") == *businessID && memberText(existing, "business_type") == businessType) {
      return existing;
    }
  }
  // course_id is copied from the element so that checkResourceIDs and payloadByUuid can find the
  // course's resources from the playground alone.
  return ctx.records.insert(kPlayground, *contentID,
                            {{"uuid", randomUuid()},
                             {"business_id", *businessID},
                             {"business_type", businessType},
                             {"content_id", *contentID},
                             {"course_id", memberInt(*element, "course_id")},
                             {"scenario_id", memberInt(*element, "scenario_id")},
                             {"status", "ready"},
                             {"created_at", Records::now()}});
}

// The service names passed to regionToken must be the ones addLabRoutes uses, since the region
// compares the whole token and answers 401 otherwise. Endpoints are given without kRegionPrefix,
// which base_url already ends with.
Out<nlohmann::json> catalog(const LabServices& lab, Ctx& ctx) {
  auto businessID = requireInt(ctx.query(), "business_id");
  if (!businessID) return passOn(businessID);
  if (auto known = businessOf(ctx, ctx.query()); !known) return known;
  return nlohmann::json{
      {"base_url", requestOrigin(ctx.request()) + std::string(kRegionPrefix)},
      {"region", "sandbox"},
      {"business_id", *businessID},
      {"business_type", textOr(ctx.query(), "business_type", "classroom")},
      {"client_version", textOr(ctx.query(), "client_version")},
      {"vr_manager",
       {{"endpoint", "/api/v4/virtual-resource"},
        {"token", regionToken(lab.signer, "vr_manager")},
        {"save_image_list_url", "/api/v4/virtual-resource/save-image/list"}}},
      {"remote_cmd", {{"endpoint", "/api/v3/virtual-resource/remotecmd"}, {"token", regionToken(lab.signer, "remote_cmd")}}}};
}

// Writes no record: each call confirms that the business exists and answers a time 30 minutes
// ahead.
Out<nlohmann::json> heartbeat(Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return passOn(form);
  auto businessID = requireInt(*form, "business_id");
  if (!businessID) return passOn(businessID);
  if (auto known = businessOf(ctx, *form); !known) return known;
  return nlohmann::json{{"business_id", *businessID},
                        {"business_type", textOr(*form, "business_type", "classroom")},
                        {"alive", true},
                        {"expire_at", nowMs() + kHeartbeatMs}};
}

Out<nlohmann::json> resourceList(Ctx& ctx) {
  int64_t ids[4] = {};
  // The order matters: ids[2] below is course_id, the parent whose resources are listed. The first
  // missing or invalid id in this order is the one reported.
  const char* names[4] = {"business_id", "element_id", "course_id", "scenario_id"};
  for (int i = 0; i < 4; ++i) {
    auto value = requireInt(ctx.query(), names[i]);
    if (!value) return passOn(value);
    ids[i] = *value;
  }
  if (auto known = businessOf(ctx, ctx.query()); !known) return known;
  auto course = mustGet(ctx.records, kind::kCourse, ids[2], "课程");
  if (!course) return course;
  return listOf(ctx.records.list(kind::kResource, ids[2]));
}

Out<nlohmann::json> taskList(Ctx& ctx) {
  auto playground = playgroundByUuid(ctx, textOr(ctx.query(), "uuid"));
  if (!playground) return playground;
  std::vector<nlohmann::json> tasks;
  // Tasks hang below the content element, so the playground leads to them through content_id, not
  // its own id. Each task is answered together with its conditions.
  for (auto& task : ctx.records.list(kind::kTask, memberInt(*playground, "content_id"))) {
    task["conditions"] = nlohmann::json(ctx.records.list(kind::kCondition, memberInt(task, "id")));
    tasks.push_back(std::move(task));
  }
  return listOf(std::move(tasks));
}

// The content resource ids of a payload: each must be a resource of the
// playground's course.
Out<std::string> checkResourceIDs(Ctx& ctx, const nlohmann::json& playground, std::string_view text) {
  if (text.empty()) return badRequest("缺少参数 content_resource_ids");
  std::string_view rest = text;
  // "12,15" is read as "12", then "15"; without a comma, substr takes all that is left and the
  // loop ends after that piece. A trailing comma, as in "12,", leaves an empty piece, which
  // from_chars rejects.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    int64_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // from_chars stops at the first character that is no digit, so "12x" would pass as 12 without
    // the end check. It skips no spaces either, so "12, 15" is refused.
    if (ec != std::errc() || end != piece.data() + piece.size()) {
      return badRequest(fmt::format("content_resource_ids 含无效的 ID: {}", piece));
    }
    auto resource = ctx.records.get(kind::kResource, id);
    // A resource of another course gets the same answer as one that does not exist.
    if (!resource || memberInt(*resource, "course_id") != memberInt(playground, "course_id")) {
      return notFound(fmt::format("内容资源 {} 不存在", id));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // The text goes back as it came, so order and duplicates are kept: "12,12" stays "12,12".
  return std::string(text);
}

nlohmann::json payloadOf(const LabServices& lab, const nlohmann::json& playground, const std::string& resourceIDs,
                         int64_t savedImageID) {
  // Ids are sealed as text. Only content is signed; the uuid and resource ids beside it in the
  // answer are plain copies for the caller.
  nlohmann::json body = {{"playground_uuid", memberText(playground, "uuid")},
                         {"business_type", memberText(playground, "business_type")},
                         {"business_id", std::to_string(memberInt(playground, "business_id"))},
                         {"content_resource_ids", resourceIDs},
                         {"saved_image_id", std::to_string(savedImageID)}};
  return {{"content", sealDocument(lab.signer, kResourcePayload, body, kPayloadSeconds)},
          {"playground_uuid", memberText(playground, "uuid")},
          {"content_resource_ids", resourceIDs},
          {"expires_in", kPayloadSeconds}};
}

Out<nlohmann::json> payloadByUuid(const LabServices& lab, Ctx& ctx) {
  auto playground = playgroundByUuid(ctx, ctx.segment("uuid"));
  if (!playground) return playground;
  std::string ids;
  for (const auto& resource : ctx.records.list(kind::kResource, memberInt(*playground, "course_id"))) {
    // The comma goes before each id but the first: ids 4 and 7 give "4,7", the form
    // checkResourceIDs also accepts.
    ids += (ids.empty() ? "" : ",") + std::to_string(memberInt(resource, "id"));
  }
  if (ids.empty()) return notFound("课程没有可启动的资源");
  return payloadOf(lab, *playground, ids, 0);
}

Out<nlohmann::json> payloadByBusiness(const LabServices& lab, Ctx& ctx) {
  auto businessID = requireInt(ctx.query(), "business_id");
  if (!businessID) return passOn(businessID);
  const std::string businessType = textOr(ctx.query(), "business_type", "classroom");
  // A business can have one playground per content element, and this request names no element, so
  // the newest is taken. It must have been created by init first.
  auto playground = ctx.records.first(RecordQuery(kPlayground)
                                         .equals("business_id", *businessID)
                                         .equals("business_type", businessType)
                                         .newestFirst());
  if (!playground) return notFound(fmt::format("业务 {} 没有 playground，请先 playground init", *businessID));
  auto ids = checkResourceIDs(ctx, *playground, textOr(ctx.query(), "content_resource_ids"));
  if (!ids) return passOn(ids);
  int64_t savedImageID = 0;
  // saved_image_id is read only when use_saved is exactly "1", and is then required. Otherwise it
  // is ignored and 0 is sealed, as in payloadByUuid.
  if (textOr(ctx.query(), "use_saved") == "1") {
    auto saved = requireInt(ctx.query(), "saved_image_id");
    if (!saved) return passOn(saved);
    savedImageID = *saved;
  }
  return payloadOf(lab, *playground, *ids, savedImageID);
}

Out<nlohmann::json> wsPayload(const LabServices& lab, Ctx& ctx) {
  auto businessID = requireInt(ctx.query(), "business_id");
  if (!businessID) return passOn(businessID);
  const std::string businessType = textOr(ctx.query(), "business_type", "classroom");
  if (auto known = business(ctx, businessType, *businessID); !known) return known;
  // grantedChannels builds the name with the same function, for example "$classroom:detect:12" for
  // classroom 12. A name spelled differently here would get no token from subscriptionTokens,
  // which skips channels outside the grant.
  const std::string channel = verdictChannel(businessType, *businessID);
  // The token carries user and business, and both messaging services read them back from it. The
  // user_id a client later sends to the channel service must therefore equal kUserID as text.
  nlohmann::json entry = {
      {"server_type", "region"},
      {"channels", nlohmann::json::array({{{"channel_id", std::to_string(*businessID)},
                                           {"name", channel},
                                           {"ws_type", "detect"},
                                           {"server_type", "region"}}})},
      {"channel_url", requestOrigin(ctx.request()) + std::string(kMessagingPrefix) + "/channel"},
      {"auth_end_point_url", ""},
      {"token", messagingToken(lab.signer, MessagingGrant{std::to_string(kUserID), businessType, *businessID})}};
  return nlohmann::json::array({std::move(entry)});
}

Out<nlohmann::json> detectPayload(const LabServices& lab, Ctx& ctx) {
  auto playground = playgroundByUuid(ctx, textOr(ctx.query(), "uuid"));
  if (!playground) return playground;
  auto conditionID = requireInt(ctx.query(), "condition_id");
  if (!conditionID) return passOn(conditionID);
  auto condition = mustGet(ctx.records, kind::kCondition, *conditionID, "任务条件");
  if (!condition) return condition;
  // The input is sealed with the playground and the condition, so none of the three can be changed
  // without breaking the signature.
  nlohmann::json body = {{"playground_uuid", memberText(*playground, "uuid")},
                         {"condition_id", std::to_string(*conditionID)},
                         {"user_input", textOr(ctx.query(), "user_input")}};
  return nlohmann::json{{"payload", sealDocument(lab.signer, kDetectPayload, body, kPayloadSeconds)},
                        {"condition_id", *conditionID}};
}

Out<nlohmann::json> detectSave(Ctx& ctx) {
  auto result = ctx.jsonObject();
  if (!result) return result;
  auto uuid = jsonText(*result, "uuid");
  if (!uuid) return passOn(uuid);
  auto conditionID = jsonInt(*result, "condition_id");
  if (!conditionID) return passOn(conditionID);
  // jsonText has three outcomes: a refusal, passed on above, an absent member, or text. Absent and
  // empty are both refused here.
  if (!*uuid || (*uuid)->empty()) return badRequest("缺少成员 uuid");
  // Must come before the double dereference below, because the inner optional is empty when the
  // member is absent.
  if (!*conditionID) return badRequest("缺少成员 condition_id");
  auto condition = mustGet(ctx.records, kind::kCondition, **conditionID, "任务条件");
  if (!condition) return condition;
  // The client's object is stored whole except for two members: its id is dropped so that it
  // cannot pass for the record's own, and saved_at is set to the server's time.
  nlohmann::json saved = *result;
  saved.erase("id");
  saved["saved_at"] = Records::now();
  // Stored below the condition, where detectSubmitLog looks. Each save inserts another record, so
  // earlier attempts stay in the log.
  return ctx.records.insert(kDetectResult, **conditionID, std::move(saved));
}

Out<nlohmann::json> detectSubmitLog(Ctx& ctx) {
  const std::string uuid = textOr(ctx.query(), "uuid");
  auto conditionID = requireInt(ctx.query(), "condition_id");
  if (!conditionID) return passOn(conditionID);
  auto window = pageWindow(ctx.query(), 5);
  if (!window) return std::unexpected(window.error());
  // Newest first, as a log is read.
  RecordQuery query(kDetectResult);
  query.below(*conditionID).newestFirst();
  // Without a uuid the log covers the condition's results from every playground.
  if (!uuid.empty()) query.equals("uuid", uuid);
  auto page = ctx.records.page(query, window->offset, window->limit);
  return pageJson(std::move(page.items), page.total);
}

Out<nlohmann::json> deductionConfig(Ctx& ctx) {
  auto businessID = requireInt(ctx.query(), "business_id");
  if (!businessID) return passOn(businessID);
  if (auto known = businessOf(ctx, ctx.query()); !known) return known;
  // The rates and balances are constants. The pay_type values must stay in step with those
  // deductionCert accepts.
  return nlohmann::json{
      {"business_id", *businessID},
      {"type", textOr(ctx.query(), "type", "0")},
      {"client", textOr(ctx.query(), "client", "2")},
      {"unit_minutes", 30},
      {"unit_points", 1},
      {"pay_types",
       nlohmann::json::array({{{"pay_type", "0"}, {"name", "课程积分"}, {"balance", 1000}},
                              {{"pay_type", "1"}, {"name", "租户积分"}, {"balance", 100000}},
                              {{"pay_type", "2"}, {"name", "个人积分"}, {"balance", 100}}})}};
}

Out<nlohmann::json> deductionCert(const LabServices& lab, Ctx& ctx) {
  auto form = ctx.form();
  if (!form) return passOn(form);
  auto businessID = requireInt(*form, "business_id");
  if (!businessID) return passOn(businessID);
  auto resourceID = requireInt(*form, "content_resource_id");
  if (!resourceID) return passOn(resourceID);
  auto cost = optionalInt(*form, "cost_count");
  if (!cost) return passOn(cost);
  // The default of 30 matches unit_minutes in deductionConfig.
  const int64_t minutes = cost->value_or(30);
  // Both ends are allowed, 1 and 1440. Zero or less would give a certificate with no lifetime, and
  // the upper limit keeps the conversions to seconds and milliseconds small.
  if (minutes <= 0 || minutes > 24 * 60) return badRequest("cost_count 必须在 1 到 1440 分钟之间");
  const std::string payType = textOr(*form, "pay_type", "1");
  if (payType != "0" && payType != "1" && payType != "2") return badRequest(fmt::format("无效的支付类型: {}", payType));
  auto classroom = businessOf(ctx, *form);
  if (!classroom) return classroom;
  auto resource = mustGet(ctx.records, kind::kResource, *resourceID, "内容资源");
  if (!resource) return resource;
  // The lookups above prove only that classroom and resource exist; this ties the resource to the
  // classroom's course before a certificate is signed for the pair.
  if (memberInt(*resource, "course_id") != memberInt(*classroom, "course_id")) {
    return notFound(fmt::format("内容资源 {} 不属于班级 {} 的课程", *resourceID, *businessID));
  }
  nlohmann::json body = {{"business_id", std::to_string(*businessID)},
                         {"content_resource_id", std::to_string(*resourceID)},
                         {"cost_count", std::to_string(minutes)},
                         {"pay_type", payType}};
  // The lifetime is passed in seconds but expire_at is in milliseconds: 30 minutes become 1800 for
  // the seal and 1,800,000 here.
  return nlohmann::json{{"cert", sealDocument(lab.signer, kDeductionCert, body, minutes * 60)},
                        {"cost_count", minutes},
                        {"pay_type", payType},
                        {"expire_at", nowMs() + minutes * 60 * 1000}};
}

}  // namespace

std::vector<Route> playgroundRoutes(LabServices lab) {
  const std::string base = "/api/v2/playground";
  // Adapts handlers that need the signer or broker to the one-argument form; the others are
  // registered directly. The lambdas copy lab, but its members are references, so the signer and
  // broker must outlive the routes.
  auto with = [lab](Out<nlohmann::json> (*handler)(const LabServices&, Ctx&)) {
    return [lab, handler](Ctx& ctx) { return handler(lab, ctx); };
  };
  return {
      {"GET", base, init},
      {"GET", base + "/vr/catalog", with(catalog)},
      {"POST", base + "/heartbeat", heartbeat},
      {"GET", base + "/vr/content/resource/list", resourceList},
      {"GET", base + "/task/list", taskList},
      {"GET", base + "/{uuid}/vr/payload", with(payloadByUuid)},
      {"GET", base + "/vr/payload", with(payloadByBusiness)},
      {"GET", "/api/common/ws/payload", with(wsPayload)},
      {"GET", base + "/detect/payload", with(detectPayload)},
      {"POST", base + "/detect/save", detectSave},
      {"GET", base + "/detect/submitlog", detectSubmitLog},
      {"GET", "/api/deduction/config", deductionConfig},
      {"POST", "/api/deduction/cert", with(deductionCert)},
  };
}

}  // namespace vantorel::sandbox::routes
