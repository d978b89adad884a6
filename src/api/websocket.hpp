#pragma once
// The detection-verdict client: asks the channel service for the messaging
// server and a connection token, joins one channel (supplying subscription
// tokens for private channels from the token service), keeps only detection
// verdicts and hands them to the waiting command through a bounded queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/centrifuge.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace vantorel::api {

struct WsChannel {
  std::string ChannelID;
  std::string Name;
  std::string WsType;
  std::string ServerType;
};

/// One entry of the WebSocket parameters (the `data` of WsPayload).
struct WsPayloadData {
  std::string ServerType;
  std::vector<WsChannel> Channels;
  std::string ChannelURL;
  std::string AuthEndPointURL;
  std::string Token;
};

/// Decodes the WebSocket parameters: a JSON array of entries (null gives
/// none). Strict on member types, lenient on presence.
Result<std::vector<WsPayloadData>> decodeWsPayload(std::string_view raw);

struct MsgDataPro {
  std::string UUID;
  std::string BusinessType;
  int64_t BusinessID = 0;
  int64_t ConditionID = 0;
  int64_t IsPass = 0;
  int64_t UserId = 0;
  std::string Error;
  std::string Sign;
  std::string Stdout;
  int64_t Time = 0;
  int64_t UserInputType = 0;
  std::string UserInput;
  std::string DetectResourceDetails;
  std::string Extra;
};

/// A detection verdict.
struct JudgementMessage {
  MsgDataPro MsgData;
  std::string Status;
  std::string UUID;
};

/// Decodes a verdict; a member of the wrong type fails the whole value.
Result<JudgementMessage> decodeJudgement(std::string_view raw);

/// The object DetectSave stores: the 14 members of `msg_data` with their
/// JSON types (texts as strings, integers as numbers).
nlohmann::json detectSaveObject(const MsgDataPro& data);

/// Verdicts from the publication handler to the waiter (bounded; the
/// producer waits while it is full) and the one-time `done` signal, which
/// wakes both sides.
class VerdictQueue {
 public:
  explicit VerdictQueue(std::size_t capacity = 100) : capacity_(capacity) {}
  /// Waits while full; false (verdict dropped) once `done` is closed.
  bool push(JudgementMessage verdict);
  void closeDone();

  enum class Outcome { Verdict, Done, Empty };
  /// Takes a verdict if one is queued (verdicts win over `done`), without
  /// waiting.
  Outcome tryTake(JudgementMessage& out);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<JudgementMessage> items_;
  std::size_t capacity_;
  bool done_ = false;
};

class WebSocketClient {
 public:
  /// `settings` are the messaging client's; tests shorten its time-outs.
  WebSocketClient(std::string channel, std::string token, std::string channelURL, std::string wsType,
                  std::string userID, std::string authEndPoint, centrifuge::Config settings = {});
  /// Closes and waits for the messaging client's threads.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  /// Obtains the server address, connects and requests the subscription
  /// (without waiting for its confirmation). Called once.
  Status Connect();
  /// Waits for the verdict of `conditionID`; verdicts for other conditions
  /// are discarded. One deadline for the whole wait, kept on the program's
  /// clock (support/clock), which it polls in short slices.
  Result<JudgementMessage> WaitForJudgement(int64_t conditionID, std::chrono::nanoseconds timeout);
  /// Closes `done` and disconnects; only the first call acts. Any thread.
  void Close();

  struct ChannelInfo {
    std::string wsServer;  ///< with the scheme rewritten to ws:// or wss://
    std::string connectToken;
  };
  /// The channel-info request (also sets authEndPoint and payloadJSON).
  Result<ChannelInfo> getChannelInfo();
  /// A private-channel subscription token from the token service.
  Result<std::string> getChannelSubscriptionToken(const std::string& channel, const std::string& clientID);

  const std::string& wsURL() const { return wsURL_; }
  const std::string& authEndPoint() const { return authEndPoint_; }
  const std::string& payloadJSON() const { return payloadJSON_; }

 private:
  std::string channel_;
  std::string token_;
  std::string channelURL_;
  std::string wsType_;
  std::string userID_;
  std::string wsURL_;
  std::string authEndPoint_;
  std::string payloadJSON_;
  centrifuge::Config settings_;
  /// For the channel and token services: no default headers, no logging.
  std::unique_ptr<http::HttpClient> http_;
  VerdictQueue messages_;
  std::once_flag closeOnce_;

  // Declared last: destroyed first, while everything its handlers use lives.
  std::mutex clientMutex_;
  std::unique_ptr<centrifuge::Client> failed_;  ///< a client whose connect failed
  std::unique_ptr<centrifuge::Client> client_;
};

}  // namespace vantorel::api
