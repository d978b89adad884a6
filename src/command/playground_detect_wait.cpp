// playground detect-wait: join the verdict channel, start the detection in
// the region, wait for the verdict of one condition and store it.
#include <chrono>
#include <limits>

#include "api/region.hpp"
#include "api/websocket.hpp"
#include "command/assistant_notes.hpp"
#include "command/groups.hpp"
#include "command/root.hpp"
#include "output/output.hpp"
#include "support/json.hpp"

namespace vantorel::command {
namespace {

// Converts whole seconds to nanoseconds without overflow. kMax is 9223372036, the largest number
// of seconds an int64 nanosecond count can hold, so a timeout of 120 becomes 120000000000 ns,
// while 10000000000 is clamped to the maximum duration instead of wrapping to a negative one.
std::chrono::nanoseconds secondsToDuration(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMax) return std::chrono::nanoseconds::max();
  if (seconds < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

// The detection payload: an object whose text member `payload` is the
// region request's content.
std::optional<std::string> decodeDetectPayload(std::string_view raw) {
  // An empty body is turned away before parsing and ends in the same nullopt as malformed JSON, so
  // the caller needs just one error message.
  if (raw.empty()) return std::nullopt;
  auto v = json::parse(raw);
  // A bare null passes this check like an object does; arrays, strings, numbers and booleans stop
  // here, before the member is read.
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  std::string payload;
  if (!json::read(*v, "payload", payload)) return std::nullopt;
  return payload;
}

// Gathers everything the wait needs first, then connects, triggers the detection and waits. The
// results are dereferenced right after each Fail or FailErr check, so this code relies on those
// calls not returning.
Status detectWait(const api::Client& client, const Ids&, const Invocation& in) {
  const int64_t conditionID = in.integer("condition-id");

  auto payloadData = client.DetectPayload(in.string("uuid"), conditionID, in.string("user-input"));
  if (!payloadData) output::FailErr(payloadData.error());
  auto payload = decodeDetectPayload(payloadData->view());
  if (!payload) output::Fail("解析检测 payload 失败");

  auto wsData = client.WsPayload({{"business_type", in.string("business-type")},
                                  {"business_id", std::to_string(in.integer("business-id"))},
                                  {"business_scene_type", in.string("business-scene-type")}});
  if (!wsData) output::FailErr(wsData.error());
  if (wsData->empty()) output::Fail("解析 ws-payload 失败");
  auto entries = api::decodeWsPayload(wsData->view());
  if (!entries) output::Fail("解析 ws-payload 失败");
  // Points into `entries`, which must stay alive and unmodified until the socket is built. The
  // first entry of type region wins; later ones are ignored.
  const api::WsPayloadData* region = nullptr;
  for (const auto& entry : *entries) {
    if (entry.ServerType == "region") {
      region = &entry;
      break;
    }
  }
  if (region == nullptr) output::Fail("未找到 region 类型的 ws-payload");

  // Only the first channel is joined. With no channels both strings stay empty and the connection
  // is still attempted.
  std::string channel, wsType;
  if (!region->Channels.empty()) {
    channel = region->Channels.front().Name;
    wsType = region->Channels.front().WsType;
  }
  api::WebSocketClient ws(channel, region->Token, region->ChannelURL, wsType, in.string("user-id"),
                          region->AuthEndPointURL);
  // The socket must be connected before Detect is sent: a quick verdict could otherwise be pushed
  // while nobody is listening, and the wait would run into its timeout.
  if (auto connected = ws.Connect(); !connected) output::Fail("WebSocket 连接失败: " + connected.error().text);

  auto regionClient = api::NewRegionClient(in.string("base-url"), in.string("token"));
  if (auto detect = regionClient.Detect(*payload); !detect) output::FailErr(detect.error());

  // Waits for the same condition id that the detection payload was requested for; the timeout flag
  // is in seconds and defaults to 120.
  auto verdict = ws.WaitForJudgement(conditionID, secondsToDuration(in.integer("timeout")));
  if (!verdict) output::Fail("等待检测结果失败: " + verdict.error().text);

  // What gets printed is the platform's answer to saving the verdict, not the pushed message
  // itself.
  printOrFail(client.DetectSave(api::detectSaveObject(verdict->MsgData)));
  ws.Close();
  return {};
}

// What assistants read about this command (the MCP tool description).
constexpr ArgumentNote kDetectWaitArgs[] = {
    notes::kUuidFlag,
    notes::kConditionIdFlag,
    {"user-input", "The learner's answer, for question conditions."},
    notes::kBaseUrlFlag,
    notes::kVrTokenFlag,
    notes::kBusinessIdFlag,
    {"user-id", "The user the verdict is pushed to (any user id of the classroom)."},
    {"timeout", "Seconds to wait for the verdict."},
};

}  // namespace

// Built as a platform action because the handler needs both sides: the platform client for the
// payloads and the save, and a region client made from `base-url` and `token`. It takes no
// positional ids, which is why detectWait ignores its Ids argument.
CommandSpec playgroundDetectWaitCommand() {
  CommandSpec def = platformAction("detect-wait", "发送检测请求并等待 WebSocket 推送结果", {},
                        {
                            required(stringFlag("uuid", "playground UUID（必填）")),
                            required(intFlag("condition-id", "条件 ID（必填）")),
                            stringFlag("user-input", "用户输入内容"),
                            required(stringFlag("base-url", "region base_url（必填）")),
                            required(stringFlag("token", "vr_manager 服务 token（必填）")),
                            required(intFlag("business-id", "业务 ID（用于获取 ws-payload）")),
                            stringFlag("business-type", "业务类型", "classroom"),
                            stringFlag("business-scene-type", "业务场景类型", "classroom"),
                            required(stringFlag("user-id", "用户 ID（用于 WebSocket 认证）")),
                            intFlag("timeout", "超时时间（秒）", "120"),
                        },
                        detectWait);
  def.notes = {"Runs the automatic check of a task condition in the running lab and waits for its verdict "
               "(progress is reported). The result is the saved detection: `condition_id`, `is_pass` (1 = "
               "passed) and, on a failure, `error`. Needs a resource started with region_resource_create.",
               kDetectWaitArgs};
  return def;
}

}  // namespace vantorel::command
