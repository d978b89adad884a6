/*
 * Waits for detection verdicts pushed over a WebSocket. Connect asks the channel service for a
 * server address and connect token, opens the messaging client and subscribes to channel_.
 * Publications are decoded and filtered in the callbacks and pass through the bounded queue
 * messages_ to WaitForJudgement, which looks for one condition id. getChannelInfo has to run
 * before getChannelSubscriptionToken, because it stores payloadJSON_ and, if none was given,
 * authEndPoint_. Close ends the queue first and the connection second, and the destructor relies
 * on that order.
 */
#include "api/websocket.hpp"

#include <limits>

#include "support/base64.hpp"
#include "support/clock.hpp"
#include "support/gofmt.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/redact.hpp"

namespace vantorel::api {
namespace {

// The channel and token services get the same bounds as other outside
// services: a dead peer must not hold the command forever.
constexpr std::chrono::seconds kServiceTimeout{30};
// 8 shifted left by 20 bits is 8,388,608 bytes, the limit for one answer.
constexpr std::size_t kServiceMaxBody = std::size_t{8} << 20;

std::unique_ptr<http::HttpClient> serviceClient() {
  http::ClientOptions options;
  options.timeout = kServiceTimeout;
  options.maxResponseBytes = kServiceMaxBody;
  return std::make_unique<http::HttpClient>(std::move(options));
}

Result<http::Response> postJSON(const http::HttpClient& client, const std::string& url, const std::string& body,
                                http::Headers headers) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.body = body;
  request.headers = std::move(headers);
  return client.send(std::move(request));
}

// Reads one member or leaves the enclosing function with the error, so it fits only functions that
// return a Result or Status. It expands to a bare if: an else written after it would bind to that
// if.
#define TRY_READ(obj, key, out) \
  if (auto st_ = json::read(obj, key, out); !st_) return std::unexpected(st_.error())

// Null passes like an object, as Go's decoder accepts it for a struct. The last branch can say
// "number" because object, null, array, string and boolean are ruled out before it.
Status objectOrNull(const nlohmann::json& v, std::string_view type) {
  if (v.is_object() || v.is_null()) return {};
  std::string kind = v.is_array() ? "array" : v.is_string() ? "string" : v.is_boolean() ? "bool" : "number";
  return fail("json: cannot unmarshal " + kind + " into Go value of type " + std::string(type));
}

Result<MsgDataPro> decodeMsgData(const nlohmann::json& v) {
  MsgDataPro d;
  if (auto st = objectOrNull(v, "api.MsgDataPro"); !st) return std::unexpected(st.error());
  TRY_READ(v, "uuid", d.UUID);
  TRY_READ(v, "business_type", d.BusinessType);
  TRY_READ(v, "business_id", d.BusinessID);
  TRY_READ(v, "condition_id", d.ConditionID);
  TRY_READ(v, "is_pass", d.IsPass);
  TRY_READ(v, "user_id", d.UserId);
  TRY_READ(v, "error", d.Error);
  TRY_READ(v, "sign", d.Sign);
  TRY_READ(v, "stdout", d.Stdout);
  TRY_READ(v, "time", d.Time);
  TRY_READ(v, "user_input_type", d.UserInputType);
  TRY_READ(v, "user_input", d.UserInput);
  TRY_READ(v, "detect_resource_details", d.DetectResourceDetails);
  TRY_READ(v, "extra", d.Extra);
  return d;
}

// The outer form of every publication.
struct WsChannelMessage {
  std::string Name;
  std::string Action;
  std::optional<nlohmann::json> Data;  ///< absent when the member is missing
};

Result<WsChannelMessage> decodeChannelMessage(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return std::unexpected(v.error());
  if (auto st = objectOrNull(*v, "api.wsChannelMessage"); !st) return std::unexpected(st.error());
  WsChannelMessage m;
  TRY_READ(*v, "name", m.Name);
  TRY_READ(*v, "action", m.Action);
  // Copied, because the parsed tree in v ends with this function. It stays undecoded until the
  // caller has checked name and action, since other messages may carry data of another shape.
  if (const nlohmann::json* data = json::find(*v, "data")) m.Data = *data;
  return m;
}

// Shared by the live subscription and decodeJudgement. Without a msg_data member the verdict keeps
// a default MsgData.
Result<JudgementMessage> decodeJudgementValue(const nlohmann::json& v) {
  if (auto st = objectOrNull(v, "api.JudgementMessage"); !st) return std::unexpected(st.error());
  JudgementMessage j;
  if (const nlohmann::json* data = json::find(v, "msg_data")) {
    auto d = decodeMsgData(*data);
    if (!d) return std::unexpected(d.error());
    j.MsgData = std::move(*d);
  }
  TRY_READ(v, "status", j.Status);
  TRY_READ(v, "uuid", j.UUID);
  return j;
}

// How often the waiter looks at the queue; a verdict waits at most this
// long to be noticed.
constexpr std::chrono::milliseconds kPollSlice{20};

// Turns a timeout into a fixed end point. Zero or negative gives now, which still allows the
// waiter one look at the queue.
clock::TimePoint deadlineAfter(clock::TimePoint now, clock::Duration timeout) {
  if (timeout <= clock::Duration::zero()) return now;
  // Compares with the room left instead of adding first, as now + timeout could overflow. A
  // timeout too large to fit is pinned to the latest time point, in effect no deadline.
  if (timeout >= clock::TimePoint::max() - now) return clock::TimePoint::max();
  return now + std::chrono::duration_cast<clock::TimePoint::duration>(timeout);
}

// ---- handler objects of the messaging client ----------------------------------

/// Connection events: logged only.
struct wsEventHandler {
  void OnConnect(const centrifuge::ConnectEvent&) const { log::api().debug("WebSocket 已连接"); }
  // The queue is left alone here, so a lost connection does not end a wait; that runs on until a
  // verdict, its deadline or Close.
  void OnDisconnect(const centrifuge::DisconnectEvent& e) const {
    log::api().debug("WebSocket 已断开", {{"reason", e.reason}});
  }
  void OnError(const centrifuge::ErrorEvent& e) const { log::api().error("WebSocket 错误", {{"message", e.message}}); }
};

/// Supplies private-channel subscription tokens.
struct privateSubHandler {
  // Connect copies this handler into a callback, reference included, so the WebSocketClient must
  // outlive the messaging client. Its destructor sees to that.
  WebSocketClient& client;
  Result<std::string> OnPrivateSub(const centrifuge::PrivateSubEvent& e) const {
    return client.getChannelSubscriptionToken(e.channel, e.clientID);
  }
};

/// Subscription events: verdicts go into the queue.
struct subEventHandler {
  // The queue is a member of the WebSocketClient, so this reference has the same lifetime rule as
  // the one in privateSubHandler.
  VerdictQueue& messages;

  // Decodes in two steps, outer form and then data. A message that fails either step is logged and
  // dropped, and the subscription goes on.
  void OnPublish(const centrifuge::Subscription& sub, const centrifuge::PublishEvent& e) const {
    auto& logger = log::api();
    // The level is checked first so that the whole publication is not copied into log fields when
    // debug output is off.
    if (logger.enabled(log::Level::Debug)) logger.debug("收到频道消息", {{"channel", sub.channel()}, {"data", e.data}});
    auto message = decodeChannelMessage(e.data);
    if (!message) {
      logger.error("解析消息外层失败", {{"error", message.error().text}});
      return;
    }
    // Both must match exactly. Other traffic on the channel is normal and is logged at debug
    // level, not as an error.
    if (message->Name != "detection" || message->Action != "judgement") {
      logger.debug("消息类型不匹配，跳过", {{"name", message->Name}, {"action", message->Action}});
      return;
    }
    if (!message->Data) {
      // A missing data member is reported with the text Go gives for empty JSON input.
      logger.error("解析消息 data 失败", {{"error", std::string("unexpected end of JSON input")}});
      return;
    }
    auto verdict = decodeJudgementValue(*message->Data);
    if (!verdict) {
      logger.error("解析消息 data 失败", {{"error", verdict.error().text}});
      return;
    }
    // Logged before the push, which moves the verdict away.
    logger.info("收到检测结果", {{"status", verdict->Status},
                                 {"condition_id", verdict->MsgData.ConditionID},
                                 {"uuid", verdict->UUID},
                                 {"is_pass", verdict->MsgData.IsPass}});
    // May block this callback while the queue is full, until a verdict is taken or the queue is
    // closed. After closing, the verdict is dropped, so the returned bool is not needed.
    messages.push(std::move(*verdict));
  }
  void OnSubscribeError(const centrifuge::SubscribeErrorEvent& e) const {
    log::api().error("频道订阅失败", {{"error", e.error}});
  }
  void OnSubscribeSuccess(const centrifuge::Subscription& sub) const {
    log::api().info("频道订阅成功", {{"channel", sub.channel()}});
  }
};

}  // namespace

// ---- decoding ------------------------------------------------------------------

Result<std::vector<WsPayloadData>> decodeWsPayload(std::string_view raw) {
  // Empty input is read as null and gives an empty list, not a parse error.
  auto v = json::parse(raw.empty() ? std::string_view("null") : raw);
  if (!v) return std::unexpected(v.error());
  std::vector<WsPayloadData> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return fail("json: cannot unmarshal into Go value of type []api.WsPayloadData");
  for (const auto& e : *v) {
    WsPayloadData d;
    if (auto st = objectOrNull(e, "api.WsPayloadData"); !st) return std::unexpected(st.error());
    TRY_READ(e, "server_type", d.ServerType);
    TRY_READ(e, "channel_url", d.ChannelURL);
    TRY_READ(e, "auth_end_point_url", d.AuthEndPointURL);
    TRY_READ(e, "token", d.Token);
    // A missing or null list leaves the entry without channels; any other non-array value fails
    // the whole decode.
    if (const nlohmann::json* channels = json::find(e, "channels"); channels != nullptr && !channels->is_null()) {
      if (!channels->is_array())
        return fail("json: cannot unmarshal into Go struct field WsPayloadData.channels of type []api.WsChannel");
      for (const auto& c : *channels) {
        WsChannel ch;
        if (auto st = objectOrNull(c, "api.WsChannel"); !st) return std::unexpected(st.error());
        TRY_READ(c, "channel_id", ch.ChannelID);
        TRY_READ(c, "name", ch.Name);
        TRY_READ(c, "ws_type", ch.WsType);
        TRY_READ(c, "server_type", ch.ServerType);
        d.Channels.push_back(std::move(ch));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Unlike decodeWsPayload, this hands empty text to the parser as it is.
Result<JudgementMessage> decodeJudgement(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return std::unexpected(v.error());
  return decodeJudgementValue(*v);
}

// The counterpart of decodeMsgData, with the same keys. Every member is written, also at its
// default value. nlohmann::json sorts object keys, so the order listed here does not show in the
// output.
nlohmann::json detectSaveObject(const MsgDataPro& d) {
  return nlohmann::json{
      {"uuid", d.UUID},
      {"business_type", d.BusinessType},
      {"business_id", d.BusinessID},
      {"condition_id", d.ConditionID},
      {"is_pass", d.IsPass},
      {"user_id", d.UserId},
      {"error", d.Error},
      {"sign", d.Sign},
      {"stdout", d.Stdout},
      {"time", d.Time},
      {"user_input_type", d.UserInputType},
      {"user_input", d.UserInput},
      {"detect_resource_details", d.DetectResourceDetails},
      {"extra", d.Extra},
  };
}

// ---- the verdict queue ------------------------------------------------------------

bool VerdictQueue::push(JudgementMessage verdict) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so tryTake can make room meanwhile. Watching done_ as well lets
  // closeDone free a producer stuck on a full queue.
  cv_.wait(lock, [&] { return done_ || items_.size() < capacity_; });
  // Tested even when there is room: once closed, the queue takes nothing more.
  if (done_) return false;
  items_.push_back(std::move(verdict));
  cv_.notify_all();
  return true;
}

void VerdictQueue::closeDone() {
  std::lock_guard lock(mutex_);
  // Verdicts already queued stay and can still be taken.
  done_ = true;
  cv_.notify_all();
}

// Returns at once instead of waiting for an item. Queued verdicts come before the end mark: with
// two queued and the queue closed, three calls give Verdict, Verdict, Done.
VerdictQueue::Outcome VerdictQueue::tryTake(JudgementMessage& out) {
  std::lock_guard lock(mutex_);
  if (!items_.empty()) {
    out = std::move(items_.front());
    items_.pop_front();
    // Wakes a push that is waiting for room.
    cv_.notify_all();
    return Outcome::Verdict;
  }
  return done_ ? Outcome::Done : Outcome::Empty;
}

// ---- the client ------------------------------------------------------------------

WebSocketClient::WebSocketClient(std::string channel, std::string token, std::string channelURL, std::string wsType,
                                 std::string userID, std::string authEndPoint, centrifuge::Config settings)
    : channel_(std::move(channel)),
      token_(std::move(token)),
      channelURL_(std::move(channelURL)),
      wsType_(std::move(wsType)),
      userID_(std::move(userID)),
      authEndPoint_(std::move(authEndPoint)),
      settings_(std::move(settings)),
      http_(serviceClient()) {
  // Reads the member, since the parameter was moved from above. Registering in the constructor
  // puts it ahead of every request that carries the token.
  redact::addSecret(token_);
}

WebSocketClient::~WebSocketClient() {
  // Must come first: closing the queue releases a callback blocked in push, which could otherwise
  // hold up the destruction of the client and its threads.
  Close();
  // Both clients are moved out under the lock and destroyed after it is released, when these
  // locals end. At that point messages_ and http_, which callbacks may still use, are alive, as
  // members go only after the destructor body.
  std::unique_ptr<centrifuge::Client> client, failed;
  {
    std::lock_guard lock(clientMutex_);
    client = std::move(client_);
    failed = std::move(failed_);
  }
}

Result<WebSocketClient::ChannelInfo> WebSocketClient::getChannelInfo() {
  nlohmann::json request = {
      {"channels", nlohmann::json::array({channel_})},
      {"exp", 86400},
      {"info", {{"course_type", "practice"}}},
      {"user_id", userID_},
      {"ws_type", wsType_},
  };
  // Kept beyond this call: token requests repeat this exact text, base64-encoded, in their Payload
  // header.
  payloadJSON_ = json::marshal(request);

  auto response =
      postJSON(*http_, channelURL_, payloadJSON_, {{"Authorization", token_}, {"Content-Type", "application/json"}});
  if (!response) return fail("请求失败: " + response.error().text);

  auto body = json::parse(response->body);
  if (!body) return fail("解析响应失败: " + body.error().text);
  if (auto st = objectOrNull(*body, "api.channelInfoResponse"); !st) return fail("解析响应失败: " + st.error().text);
  int64_t code = 0;
  std::string message;
  std::string wsServer, connectToken, authEndPoint;
  // A lambda, so that the early returns of TRY_READ end here and every decoding failure gets the
  // same prefix below.
  auto decode = [&]() -> Status {
    TRY_READ(*body, "code", code);
    TRY_READ(*body, "message", message);
    if (const nlohmann::json* data = json::find(*body, "data")) {
      if (auto st = objectOrNull(*data, "api.channelInfoData"); !st) return st;
      TRY_READ(*data, "ws_server", wsServer);
      TRY_READ(*data, "connect_token", connectToken);
      TRY_READ(*data, "auth_end_point", authEndPoint);
    }
    return {};
  };
  if (auto st = decode(); !st) return fail("解析响应失败: " + st.error().text);
  // An answer without a code leaves it at 0 and counts as success.
  if (code != 0) return fail("API 返回错误: " + message);

  // An end point passed to the constructor wins over the one in the answer.
  if (authEndPoint_.empty() && !authEndPoint.empty()) {
    // Scheme and host of the channel service: the text up to the first "/"
    // after "https://".
    std::size_t slash = channelURL_.size() > 9 ? channelURL_.find('/', 9) : std::string::npos;
    authEndPoint_ = channelURL_.substr(0, slash) + authEndPoint;
  }

  // The messaging client is given a ws or wss address: 7 and 8 are the lengths of the prefixes cut
  // off. Any other scheme passes unchanged.
  if (wsServer.starts_with("http://"))
    wsServer = "ws://" + wsServer.substr(7);
  else if (wsServer.starts_with("https://"))
    wsServer = "wss://" + wsServer.substr(8);
  return ChannelInfo{std::move(wsServer), std::move(connectToken)};
}

// Reached through the messaging client's private-subscription callback, for the channel and client
// id it names.
Result<std::string> WebSocketClient::getChannelSubscriptionToken(const std::string& channel,
                                                                 const std::string& clientID) {
  // Empty when neither the constructor nor the channel service supplied an end point.
  if (authEndPoint_.empty()) return fail("auth_end_point 未设置，无法订阅私有频道");
  nlohmann::json request = {{"channels", nlohmann::json::array({channel})}, {"client", clientID}};
  std::string body = json::marshal(request);

  auto& logger = log::api();
  logger.debug("请求私有频道订阅 token",
               {{"auth_endpoint", authEndPoint_}, {"channel", channel}, {"client_id", clientID}});
  // Base64 turns the JSON into plain characters that fit in a header value.
  auto response = postJSON(
      *http_, authEndPoint_, body,
      {{"Authorization", token_}, {"Content-Type", "application/json"}, {"Payload", base64::encode(payloadJSON_)}});
  if (!response) return fail("请求 auth 端点失败: " + response.error().text);

  auto parsed = json::parse(response->body);
  if (!parsed) return fail("解析 auth 响应失败: " + parsed.error().text);
  if (auto st = objectOrNull(*parsed, "api.authResponse"); !st) return fail("解析 auth 响应失败: " + st.error().text);
  struct Entry {
    std::string channel, token;
  };
  std::vector<Entry> entries;
  if (const nlohmann::json* channels = json::find(*parsed, "channels"); channels != nullptr && !channels->is_null()) {
    if (!channels->is_array())
      return fail("解析 auth 响应失败: json: cannot unmarshal into Go struct field .channels of type []struct");
    for (const auto& c : *channels) {
      Entry e;
      if (auto st = objectOrNull(c, "struct"); !st) return fail("解析 auth 响应失败: " + st.error().text);
      if (auto st = json::read(c, "channel", e.channel); !st) return fail("解析 auth 响应失败: " + st.error().text);
      if (auto st = json::read(c, "token", e.token); !st) return fail("解析 auth 响应失败: " + st.error().text);
      // All entries are decoded before the search, so one malformed entry fails the request even
      // if the wanted channel came earlier.
      entries.push_back(std::move(e));
    }
  }
  for (auto& e : entries) {
    // The first exact match is used; an answer for other channels only is an error.
    if (e.channel == channel) {
      logger.debug("获取私有频道订阅 token 成功", {{"channel", channel}});
      return std::move(e.token);
    }
  }
  return fail("auth 响应中未找到频道 " + channel + " 的 token");
}

Status WebSocketClient::Connect() {
  auto info = getChannelInfo();
  if (!info) return fail("获取 WebSocket 服务器信息失败: " + info.error().text);
  wsURL_ = info->wsServer + "/connection/websocket";
  log::api().debug("连接 WebSocket", {{"ws_url", wsURL_}, {"channel", channel_}});

  auto created = centrifuge::Client::create(wsURL_, settings_);
  if (!created) return fail("WebSocket 连接失败: " + created.error().text);
  std::unique_ptr<centrifuge::Client> client = std::move(*created);
  // The token and all handlers are set before connect(), so that the first events already find
  // them.
  client->setToken(info->connectToken);
  wsEventHandler events;
  client->onConnect([events](centrifuge::Client&, const centrifuge::ConnectEvent& e) { events.OnConnect(e); });
  client->onDisconnect([events](centrifuge::Client&, const centrifuge::DisconnectEvent& e) { events.OnDisconnect(e); });
  client->onError([events](centrifuge::Client&, const centrifuge::ErrorEvent& e) { events.OnError(e); });
  privateSubHandler tokens{*this};
  client->onPrivateSub(
      [tokens](centrifuge::Client&, const centrifuge::PrivateSubEvent& e) { return tokens.OnPrivateSub(e); });

  if (auto connected = client->connect(); !connected) {
    // Disconnecting does not wait; the threads are collected with the object.
    client->disconnect();
    std::lock_guard lock(clientMutex_);
    failed_ = std::move(client);
    return fail("WebSocket 连接失败: " + connected.error().text);
  }
  // Ownership moves to client_ next; this plain pointer lets the subscription be set up without
  // holding the lock.
  centrifuge::Client* view = client.get();
  {
    std::lock_guard lock(clientMutex_);
    // From here on Close can reach the connection. If subscribing fails below, the client stays in
    // client_ until Close or the destructor ends it.
    client_ = std::move(client);
  }

  // With an empty channel the connection is opened without a subscription, so no verdict is
  // queued.
  if (!channel_.empty()) {
    auto sub = view->newSubscription(channel_);
    if (!sub) return fail("创建订阅失败: " + sub.error().text);
    // The three handlers are attached before subscribe(), so that neither its result nor an early
    // publication is missed.
    subEventHandler subEvents{messages_};
    (*sub)->onSubscribeSuccess([subEvents](centrifuge::Subscription& s, const centrifuge::SubscribeSuccessEvent&) {
      subEvents.OnSubscribeSuccess(s);
    });
    (*sub)->onSubscribeError([subEvents](centrifuge::Subscription&, const centrifuge::SubscribeErrorEvent& e) {
      subEvents.OnSubscribeError(e);
    });
    (*sub)->onPublish(
        [subEvents](centrifuge::Subscription& s, const centrifuge::PublishEvent& e) { subEvents.OnPublish(s, e); });
    if (auto subscribed = (*sub)->subscribe(); !subscribed) return fail("订阅频道失败: " + subscribed.error().text);
  }
  log::api().info("WebSocket 连接成功");
  return {};
}

// Takes verdicts in arrival order and discards those of other conditions. They are not put back,
// so simultaneous waits for different conditions on one client would consume each other's
// verdicts.
Result<JudgementMessage> WebSocketClient::WaitForJudgement(int64_t conditionID, std::chrono::nanoseconds timeout) {
  const auto deadline = deadlineAfter(clock::now(), timeout);
  auto& logger = log::api();
  logger.info("等待检测结果...", {{"condition_id", conditionID}});
  while (true) {
    JudgementMessage verdict;
    switch (messages_.tryTake(verdict)) {
      case VerdictQueue::Outcome::Done:
        // Reported only once the queue is empty, so a verdict that arrived before Close can still
        // be returned.
        return fail("WebSocket 连接已关闭");
      case VerdictQueue::Outcome::Empty: {
        auto now = clock::now();
        // Checked after the queue, so a verdict already waiting is seen even with a zero timeout.
        if (now >= deadline) return fail("等待检测结果超时 (" + gofmt::formatDuration(timeout) + ")");
        // Sleeps no longer than the time left: with 5 ms to go it sleeps 5 ms, not 20.
        clock::sleepFor(std::min<clock::Duration>(deadline - now, kPollSlice));
        // Continues the while loop, whereas the break below leaves only the switch and goes on to
        // the comparison.
        continue;
      }
      case VerdictQueue::Outcome::Verdict:
        break;
    }
    logger.debug("收到检测消息",
                 {{"condition_id", verdict.MsgData.ConditionID}, {"uuid", verdict.UUID}, {"status", verdict.Status}});
    if (verdict.MsgData.ConditionID == conditionID) {
      logger.info("收到匹配的检测结果", {{"condition_id", conditionID}});
      return verdict;
    }
    // A stream of foreign verdicts must not keep the deadline from firing.
    if (clock::now() >= deadline) return fail("等待检测结果超时 (" + gofmt::formatDuration(timeout) + ")");
  }
}

void WebSocketClient::Close() {
  // Repeated or concurrent calls act once, so the destructor may follow an explicit Close. Nothing
  // here reopens the queue, so the object cannot wait for new verdicts afterwards.
  std::call_once(closeOnce_, [this] {
    // Before the disconnect, so that a callback blocked on a full queue is already free when the
    // connection is taken down.
    messages_.closeDone();
    std::lock_guard lock(clientMutex_);
    if (client_) client_->disconnect();
  });
}

}  // namespace vantorel::api
