// A region's virtual-resource services, served below /region: resources
// with a create → running → stopped / destroyed life cycle (jobs of kind
// "resource"), connection and network information, saved images, remote
// commands and detections. Nothing runs on this machine: connection details
// and command results are simulated and say so.
#include <fmt/format.h>

#include <charconv>

#include "sandbox/jobs.hpp"
#include "sandbox/multipart.hpp"
#include "sandbox/routes/common.hpp"
#include "sandbox/routes/lab.hpp"
#include "sandbox/routes/lab_documents.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"

namespace vantorel::sandbox::routes {
namespace {

// The record kinds this file stores. The values are part of each stored record's identity, so
// renaming one leaves the records already written under the old kind out of reach.
constexpr std::string_view kInstance = "vr_instance";
constexpr std::string_view kSavedImage = "saved_image";
constexpr std::string_view kRemoteCommand = "remote_cmd";
constexpr std::string_view kDetection = "detection";
constexpr std::string_view kSimulated = "沙箱不运行虚拟机：资源与连接信息为模拟结果";
// One hour: 60 * 60 * 1000 = 3,600,000 ms. create() adds it to the current time and stores the sum
// as leaving_time, so changing it affects new instances and leaves stored ones as they are.
constexpr int64_t kLeaseMs = 60 * 60 * 1000;

// Parses the multipart body into its form fields. A missing content-type header and one without a
// boundary end in the same refusal; a body that does not fit its boundary gets a different one.
// Handlers return either through passOn().
Out<Params> fields(Ctx& ctx) {
  const std::string* type = ctx.request().header("content-type");
  auto boundary = type != nullptr ? multipartBoundary(*type) : std::nullopt;
  if (!boundary) return badRequest("请求体必须是 multipart/form-data");
  auto parsed = parseMultipart(ctx.request().body, *boundary);
  if (!parsed) return badRequest("multipart 请求体格式错误");
  return std::move(*parsed);
}

// What a signed resource request boils down to. Both members are owned copies, so a handler may go
// on reading them after the form and the opened document they came from are gone.
struct ResourceCall {
  Params fields;
  nlohmann::json payload;
};

// The fields of a resource call, with its payload opened and its
// certificate (when one is sent) checked.
Out<ResourceCall> resourceCall(const LabServices& lab, Ctx& ctx) {
  auto form = fields(ctx);
  if (!form) return passOn(form);
  // The payload is opened before the certificate because the certificate is judged against it
  // below. An absent content field goes in as an empty text and is left to openDocument() to
  // refuse.
  auto payload = openDocument(lab.signer, kResourcePayload, textOr(*form, "content"), "content");
  if (!payload) return passOn(payload);
  // The certificate is optional: without a cert field, or with an empty one, the call goes on with
  // the payload alone. One that is sent must open, even for calls that start nothing.
  if (const std::string cert = textOr(*form, "cert"); !cert.empty()) {
    auto opened = openDocument(lab.signer, kDeductionCert, cert, "cert");
    if (!opened) return passOn(opened);
    // A certificate pays for one resource of one business: it must be one
    // the payload starts.
    bool listed = false;
    const std::string ids = memberText(*payload, "content_resource_ids");
    const std::string paid = memberText(*opened, "content_resource_id");
    // Walks the comma-separated ids and compares whole pieces, so a certificate for "1" does not
    // match "12". With "7,12" the pieces are [0,1) and [2,4); start then becomes 5, past the size
    // of 4, and the loop ends. The min() turns "no more commas" into the end of the text, and the
    // condition keeps start within what substr() accepts.
    for (std::size_t start = 0; start <= ids.size();) {
      const std::size_t comma = std::min(ids.find(',', start), ids.size());
      listed = listed || ids.substr(start, comma - start) == paid;
      start = comma + 1;
    }
    // Both conditions must hold: the paid resource is among the payload's ids, and the two
    // documents name the same business. Business ids are compared as text, so they must be written
    // identically in both.
    if (!listed || memberText(*opened, "business_id") != memberText(*payload, "business_id")) {
      return refuse(403, fmt::format("扣费凭证不属于该资源（凭证对应内容资源 {}）", paid));
    }
  }
  return ResourceCall{std::move(*form), std::move(*payload)};
}

// A playground may have several instance records, since create() adds a new one after a stop, a
// destroy or a failure. The newest is the current one; the older ones stay as history and are not
// consulted through this function.
std::optional<nlohmann::json> latestInstance(Ctx& ctx, const std::string& playgroundUuid) {
  return ctx.records.first(RecordQuery(kInstance).equals("playground_uuid", playgroundUuid).newestFirst());
}

// The life-cycle state: an explicit stop or destroy wins; before that the
// creation job decides (creating, running, or failed with its reason).
std::pair<std::string, std::string> stateOf(Ctx& ctx, const nlohmann::json& instance) {
  // create() stores an empty state and finishWith() is what fills it in, so empty means that the
  // job is still the one to ask.
  if (auto state = memberText(instance, "state"); !state.empty()) return {state, ""};
  auto job = ctx.jobs.view(memberInt(instance, "job_id"));
  // An instance whose job can no longer be found counts as failed, not as creating. That way
  // create() starts a fresh one instead of returning it forever.
  if (!job) return {"failed", "创建任务丢失"};
  if (!job->final()) return {"creating", ""};
  if (job->state == "success") return {"running", ""};
  return {"failed", job->reason.empty() ? std::string("创建虚拟资源失败") : job->reason};
}

// The view of an instance that create, status, stop and delete all answer with. The state is
// worked out on each call instead of being read from the record. The reason member appears just
// for failed instances, because stateOf() leaves it empty for the others.
nlohmann::json statusOf(Ctx& ctx, const nlohmann::json& instance) {
  auto [state, reason] = stateOf(ctx, instance);
  nlohmann::json status = {{"uuid", memberText(instance, "uuid")},
                           {"playground_uuid", memberText(instance, "playground_uuid")},
                           {"content_resource_ids", memberText(instance, "content_resource_ids")},
                           {"status", state},
                           {"leaving_time", memberInt(instance, "leaving_time")},
                           {"simulated", true}};
  if (!reason.empty()) status["reason"] = reason;
  return status;
}

// Finds the instance a resource call is about by the playground named in its payload, and turns a
// missing one into a 404 that tells the caller to create it first. The form fields play no part in
// the lookup.
Out<nlohmann::json> instanceOf(Ctx& ctx, const ResourceCall& call) {
  auto instance = latestInstance(ctx, memberText(call.payload, "playground_uuid"));
  if (!instance) return notFound("虚拟资源不存在，请先 region resource create");
  return std::move(*instance);
}

// Repeating the call is harmless while the newest instance is creating or running: it answers with
// that instance and starts nothing. After a failure, a stop or a destroy it inserts a new record
// with its own uuid, lease and job.
Out<nlohmann::json> create(const LabServices& lab, Ctx& ctx) {
  auto call = resourceCall(lab, ctx);
  if (!call) return passOn(call);
  const std::string playgroundUuid = memberText(call->payload, "playground_uuid");
  if (auto existing = latestInstance(ctx, playgroundUuid)) {
    const std::string state = stateOf(ctx, *existing).first;
    if (state == "creating" || state == "running") return statusOf(ctx, *existing);
  }
  auto instance = ctx.records.insert(kInstance, 0,
                                     {{"uuid", randomUuid()},
                                      {"playground_uuid", playgroundUuid},
                                      {"content_resource_ids", memberText(call->payload, "content_resource_ids")},
                                      {"saved_image_id", memberText(call->payload, "saved_image_id")},
                                      {"state", ""},
                                      {"leaving_time", nowMs() + kLeaseMs},
                                      {"created_at", Records::now()}});
  // The record goes in first because the job is created with the record's id; the job's number
  // then exists and is written back by the put() below. Without that second write stateOf() would
  // find no job and report the instance as failed.
  instance["job_id"] = ctx.jobs.create("resource", memberInt(instance, "id"), {{"uuid", memberText(instance, "uuid")}});
  ctx.records.put(kInstance, instance);
  return statusOf(ctx, instance);
}

// Reports the newest instance in whatever state it is, so a stopped or destroyed resource still
// gets a normal answer here; a 404 means that the playground has no instance at all.
Out<nlohmann::json> status(const LabServices& lab, Ctx& ctx) {
  auto call = resourceCall(lab, ctx);
  if (!call) return passOn(call);
  auto instance = instanceOf(ctx, *call);
  if (!instance) return instance;
  return statusOf(ctx, *instance);
}

// A guard for handlers that need a live machine. Callers look at its error and go on using their
// own instance; the copy it returns on success merely satisfies the return type. The 409 names the
// current state, so a caller can tell "creating" from "stopped".
Out<nlohmann::json> requireRunning(Ctx& ctx, const nlohmann::json& instance) {
  const std::string state = stateOf(ctx, instance).first;
  if (state != "running") return refuse(409, fmt::format("虚拟资源未运行（当前状态 {}）", state));
  return instance;
}

// Hands out connection details for a running instance. Host, port and user are fixed; the password
// is the first 16 characters of a signature over the instance's uuid and is not stored with the
// record. The url repeats user, host and port, so the four must be changed together.
Out<nlohmann::json> conn(const LabServices& lab, Ctx& ctx) {
  auto call = resourceCall(lab, ctx);
  if (!call) return passOn(call);
  auto instance = instanceOf(ctx, *call);
  if (!instance) return instance;
  if (auto running = requireRunning(ctx, *instance); !running) return running;
  const std::string uuid = memberText(*instance, "uuid");
  return nlohmann::json{{"uuid", uuid},
                        {"protocol", "ssh"},
                        {"host", "127.0.0.1"},
                        {"port", 22},
                        {"username", "sandbox"},
                        {"password", lab.signer.sign("vm-password", uuid).substr(0, 16)},
                        {"url", "ssh://sandbox@127.0.0.1:22"},
                        {"simulated", true},
                        {"note", kSimulated}};
}

// The common end of stop and delete; the state argument is "stopped" or "destroyed" and is stored
// as given. Destroyed is final and refuses both. A stop needs a running instance, while a destroy
// is also accepted for one that is creating, failed or already stopped.
Out<nlohmann::json> finishWith(const LabServices& lab, Ctx& ctx, const std::string& state) {
  auto call = resourceCall(lab, ctx);
  if (!call) return passOn(call);
  auto instance = instanceOf(ctx, *call);
  if (!instance) return instance;
  const std::string current = stateOf(ctx, *instance).first;
  if (current == "destroyed") return refuse(409, "虚拟资源已销毁");
  if (state == "stopped" && current != "running") {
    return refuse(409, fmt::format("虚拟资源未运行（当前状态 {}）", current));
  }
  nlohmann::json result;
  // An image is saved on a stop that asks for it with save_image equal to "1"; other values save
  // nothing, and a destroy ignores the field. The checks above have already returned on refusal,
  // so no image is left behind by a refused stop.
  if (state == "stopped" && textOr(call->fields, "save_image") == "1") {
    result = ctx.records.insert(kSavedImage, 0,
                                {{"playground_uuid", memberText(*instance, "playground_uuid")},
                                 {"instance_uuid", memberText(*instance, "uuid")},
                                 {"name", fmt::format("saved-{}", memberText(*instance, "uuid").substr(0, 8))},
                                 {"created_at", Records::now()}});
  }
  (*instance)["state"] = state;
  // From here on the stored state outranks the creation job. An instance destroyed while it was
  // still creating therefore stays destroyed when its job later succeeds.
  ctx.records.put(kInstance, *instance);
  nlohmann::json answer = statusOf(ctx, *instance);
  // The result is still null when no image was saved, and the member is then left out of the
  // answer.
  if (!result.is_null()) answer["saved_image"] = std::move(result);
  return answer;
}

// Unlike conn(), this does not refuse an instance that is not running: it answers with
// "disconnected" and a latency of 0, next to the actual state.
Out<nlohmann::json> network(const LabServices& lab, Ctx& ctx) {
  auto call = resourceCall(lab, ctx);
  if (!call) return passOn(call);
  auto instance = instanceOf(ctx, *call);
  if (!instance) return instance;
  const std::string state = stateOf(ctx, *instance).first;
  return nlohmann::json{{"uuid", memberText(*instance, "uuid")},
                        {"status", state},
                        {"network", state == "running" ? "connected" : "disconnected"},
                        {"latency_ms", state == "running" ? 1 : 0},
                        {"simulated", true}};
}

// Lists by the playground of the payload and looks up no instance, so images remain listed
// whatever became of the instance they were saved from.
Out<nlohmann::json> savedImages(const LabServices& lab, Ctx& ctx) {
  auto form = fields(ctx);
  if (!form) return passOn(form);
  auto payload = openDocument(lab.signer, kResourcePayload, textOr(*form, "content"), "content");
  if (!payload) return passOn(payload);
  return listOf(
      ctx.records.all(RecordQuery(kSavedImage).equals("playground_uuid", memberText(*payload, "playground_uuid"))));
}

// Records a command for a running machine, which is named by its uuid in the form. The content
// field is the base64 form of a JSON object that holds the command text under "content" and,
// optionally, a user_id.
Out<nlohmann::json> remoteExecute(Ctx& ctx) {
  auto form = fields(ctx);
  if (!form) return passOn(form);
  const std::string vm = textOr(*form, "uuid");
  auto instance = findByText(ctx.records, kInstance, "uuid", vm);
  if (!instance) return notFound(fmt::format("虚拟机 {} 不存在", vm));
  if (auto running = requireRunning(ctx, *instance); !running) return running;
  // Stays empty if the field is not base64, the decoded text is not JSON or the JSON is not an
  // object, so that one refusal below covers the three cases.
  std::optional<nlohmann::json> command;
  if (auto decoded = base64::decode(textOr(*form, "content"))) {
    if (auto parsed = json::parse(*decoded); parsed && parsed->is_object()) command = std::move(*parsed);
  }
  if (!command) return badRequest("content 不是有效的命令文档");
  auto text = jsonText(*command, "content");
  if (!text) return passOn(text);
  // Three separate things can be wrong with the text: a wrong type was passed on above, an absent
  // member shows as an empty optional here, and an empty string is caught by the second test.
  // After this line the double dereference below is valid.
  if (!*text || (*text)->empty()) return badRequest("缺少要执行的命令");
  auto userID = jsonInt(*command, "user_id");
  if (!userID) return passOn(userID);
  // The instance's numeric id is the record's parent, which is what remoteAll() lists by. The
  // status is "success" from the start, since no later step would change it.
  return ctx.records.insert(kRemoteCommand, memberInt(*instance, "id"),
                            {{"remote_cmd_uuid", randomUuid()},
                             {"uuid", vm},
                             {"content", **text},
                             {"user_id", userID->value_or(0)},
                             {"status", "success"},
                             {"exit_code", 0},
                             {"stdout", ""},
                             {"simulated", true},
                             {"note", "沙箱不执行远程命令：命令已记录，未运行"},
                             {"created_at", Records::now()}});
}

// Looks the command up by remote_cmd_uuid. The record's plain uuid member is the machine's, so
// searching by that would find some command of the machine instead of this one.
Out<nlohmann::json> remoteStatus(Ctx& ctx) {
  auto command = findByText(ctx.records, kRemoteCommand, "remote_cmd_uuid", ctx.segment("command"));
  if (!command) return notFound(fmt::format("远程命令 {} 不存在", ctx.segment("command")));
  return std::move(*command);
}

// Lists the commands recorded for one machine. The machine must exist but need not be running, so
// the history can still be read after a stop or a destroy.
Out<nlohmann::json> remoteAll(Ctx& ctx) {
  auto form = fields(ctx);
  if (!form) return passOn(form);
  const std::string vm = textOr(*form, "uuid");
  auto instance = findByText(ctx.records, kInstance, "uuid", vm);
  if (!instance) return notFound(fmt::format("虚拟机 {} 不存在", vm));
  return listOf(ctx.records.list(kRemoteCommand, memberInt(*instance, "id")));
}

// A detection is a job of kind "verdict"; its outcome and delay come from
// the job policy, and the verdict is published on the playground's channel
// when it is due.
Out<nlohmann::json> detectStart(const LabServices& lab, Ctx& ctx) {
  auto form = fields(ctx);
  if (!form) return passOn(form);
  auto payload = openDocument(lab.signer, kDetectPayload, textOr(*form, "content"), "content");
  if (!payload) return passOn(payload);
  const std::string playgroundUuid = memberText(*payload, "playground_uuid");
  // The playground's own record supplies the business type and id. Both go into the verdict and
  // into the channel it is published on, so a detection without a stored playground would have
  // nowhere to report to.
  auto playground = findByText(ctx.records, "playground", "uuid", playgroundUuid);
  if (!playground) return notFound(fmt::format("playground {} 不存在", playgroundUuid));
  int64_t conditionID = 0;
  const std::string conditionText = memberText(*payload, "condition_id");
  // The payload carries the condition's id as text. "42" gives 42; text that does not start with a
  // number leaves conditionID at its initial 0.
  std::from_chars(conditionText.data(), conditionText.data() + conditionText.size(), conditionID);

  // One uuid ties the pieces together: the job's input, the detection record, the published
  // verdict and the answer all carry it, and detectStatus() searches by it.
  const std::string detectUuid = randomUuid();
  const std::string businessType = memberText(*playground, "business_type");
  const int64_t businessID = memberInt(*playground, "business_id");
  // The verdict's members but those its outcome decides (announceVerdict).
  nlohmann::json msgData = {{"uuid", playgroundUuid},
                            {"business_type", businessType},
                            {"business_id", businessID},
                            {"condition_id", conditionID},
                            {"user_id", kUserID},
                            {"sign", lab.signer.sign("verdict", detectUuid).substr(0, 32)},
                            {"stdout", "sandbox: detection simulated, no command ran"},
                            {"user_input_type", 0},
                            {"user_input", memberText(*payload, "user_input")},
                            {"detect_resource_details", ""},
                            {"extra", ""}};
  // The run's number ties the verdict to the waiters connected before it
  // began: a later waiter never receives it.
  const uint64_t run = lab.broker.beginRun();
  // The job's input holds all that announceVerdict() needs (uuid, run, channel and the prepared
  // members), so the verdict can be put together from the job's view without reading the
  // playground again.
  const int64_t job = ctx.jobs.create("verdict", conditionID,
                                      {{"uuid", detectUuid},
                                       {"run", run},
                                       {"channel", verdictChannel(businessType, businessID)},
                                       {"msg_data", std::move(msgData)}});
  ctx.records.insert(kDetection, conditionID,
                     {{"uuid", detectUuid},
                      {"playground_uuid", playgroundUuid},
                      {"condition_id", conditionID},
                      {"job_id", job},
                      {"created_at", Records::now()}});
  // The verdict is handed to the broker right away together with its due time, since the view
  // already tells the planned outcome. This comes after the detection record is stored, so a
  // client that receives the verdict can already query its status.
  if (auto view = ctx.jobs.view(job)) announceVerdict(lab.broker, *view);
  return nlohmann::json{{"uuid", detectUuid}, {"status", "running"}, {"condition_id", conditionID}};
}

// The polling counterpart of the published verdict. It reads the job's current state, so it says
// "running" until the job is over, although the outcome was fixed at the start.
Out<nlohmann::json> detectStatus(Ctx& ctx) {
  const std::string uuid = textOr(ctx.query(), "uuid");
  auto detection = findByText(ctx.records, kDetection, "uuid", uuid);
  if (!detection) return notFound(fmt::format("检测 {} 不存在", uuid));
  auto job = ctx.jobs.view(memberInt(*detection, "job_id"));
  // A detection whose job is gone counts as failed, which keeps a polling client from waiting
  // without end.
  const std::string state = !job ? "failure" : job->state;
  // is_pass is 0 both for a failed detection and for one still running, so it means something only
  // once status is "done".
  nlohmann::json answer = {{"uuid", uuid},
                           {"condition_id", memberInt(*detection, "condition_id")},
                           {"status", state == "running" ? "running" : "done"},
                           {"is_pass", state == "success" ? 1 : 0}};
  if (state == "failure") answer["error"] = job && !job->reason.empty() ? job->reason : "检测未通过";
  return answer;
}

}  // namespace

// Builds the message from the planned outcome and reason, not from the state and reason that
// detectStatus() reads, because it is called right after the job is created, before that job has
// finished. It fills in what detectStart() left open: is_pass, error and time.
void announceVerdict(Broker& broker, const JobView& job) {
  const bool pass = job.outcome == "success";
  nlohmann::json msgData = job.input.value("msg_data", nlohmann::json::object());
  msgData["is_pass"] = pass ? 1 : 0;
  msgData["error"] = pass ? "" : (job.plannedReason.empty() ? std::string("检测未通过") : job.plannedReason);
  // Due time in whole seconds, with the rest cut off: 12345 ms becomes 12.
  msgData["time"] = job.dueMs / 1000;
  const std::string uuid = memberText(job.input, "uuid");
  // The run number comes back from JSON as a signed value. It is raised to at least 0 before the
  // cast, because -1 would otherwise wrap around to the largest uint64_t.
  broker.publishRun(static_cast<uint64_t>(std::max<int64_t>(0, memberInt(job.input, "run"))), uuid, job.dueMs,
                    memberText(job.input, "channel"),
                    {{"name", "detection"},
                     {"action", "judgement"},
                     {"data", {{"uuid", uuid}, {"status", "done"}, {"msg_data", std::move(msgData)}}}});
}

// Each closure below holds its own copy of lab, so the reference that a handler receives is still
// valid long after this function has returned. Handlers that need no lab services are registered
// directly.
std::vector<Route> regionRoutes(LabServices lab) {
  auto with = [lab](Out<nlohmann::json> (*handler)(const LabServices&, Ctx&)) {
    return [lab, handler](Ctx& ctx) { return handler(lab, ctx); };
  };
  // Binds the target state, which lets the delete and stop routes share finishWith(). The text
  // given here is the one that gets stored and that stateOf() reports.
  auto ending = [lab](std::string state) {
    return [lab, state](Ctx& ctx) { return finishWith(lab, ctx, state); };
  };
  const std::string prefix(kRegionPrefix);
  return {
      {"POST", prefix + "/api/v4/virtual-resource/create", with(create)},
      {"POST", prefix + "/api/v3/virtual-resource/status", with(status)},
      {"POST", prefix + "/api/v4/virtual-resource/conn", with(conn)},
      {"POST", prefix + "/api/v3/virtual-resource/delete", ending("destroyed")},
      {"POST", prefix + "/api/v4/virtual-resource/stop", ending("stopped")},
      {"POST", prefix + "/api/v4/virtual-resource/network", with(network)},
      {"POST", prefix + "/api/v4/virtual-resource/save-image/list", with(savedImages)},
      {"POST", prefix + "/api/v3/virtual-resource/remotecmd", remoteExecute},
      {"GET", prefix + "/api/v3/virtual-resource/remotecmd/uuid/{command}/status", remoteStatus},
      {"POST", prefix + "/api/v3/virtual-resource/remotecmd/all/status", remoteAll},
      {"POST", prefix + "/api/v4/virtual-resource/detect", with(detectStart)},
      {"GET", prefix + "/api/v4/virtual-resource/detect/status", detectStatus},
  };
}

}  // namespace vantorel::sandbox::routes
