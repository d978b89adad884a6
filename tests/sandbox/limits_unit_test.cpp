// Pure parts behind the sandbox's caps: which connection makes room, the
// request log's bounds and masking and its streamed reader, the address of
// the ready line, and job work running side by side.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "sandbox/admin_state.hpp"
#include "sandbox/connection_table.hpp"
#include "sandbox/jobs.hpp"
#include "sandbox/listen_address.hpp"
#include "sandbox/records.hpp"
#include "sandbox/store.hpp"

namespace vantorel::sandbox {
namespace {

// Drives the table without sockets. The closers only append a name to closed, so the vector gives
// the order in which connections were chosen to go, while the test itself holds the handles until
// it resets them.
TEST(SandboxConnectionTable, MakesRoomFromTheUnprovenIdleLongestAndNeverFromBusyOnes) {
  auto table = ConnectionTable::create(3);
  std::vector<int> closed;
  // The closer captures the vector by reference and the name by value, because it runs later, from
  // inside makeRoom().
  auto enter = [&](int name) { return table->enter([&closed, name] { closed.push_back(name); }); };
  auto proven = enter(1);
  auto busy = enter(2);
  auto silent = enter(3);
  // Connection 1 goes idle after a completed request and 2 is at work. 3 gets neither call, so it
  // stays as it entered: idle and unproven.
  proven->idle(true);
  busy->busy();
  // Room is left below the cap.
  EXPECT_EQ(table->size(), 3u);

  // At the cap: the unproven idle one goes, though the proven one has been
  // idle longer; a connection already closing is not counted twice.
  EXPECT_TRUE(table->makeRoom());
  EXPECT_EQ(closed, std::vector<int>{3});
  // The test still holds the handles of 1, 2 and 3, so 4 enters beside them. The next makeRoom()
  // must pass over 3, which is already closing, and take 4, the only other unproven one, rather
  // than 1.
  auto newcomer = enter(4);
  EXPECT_TRUE(table->makeRoom());
  EXPECT_EQ(closed, (std::vector<int>{3, 4}));
  // Resetting the handles of 3 and 4 stands for their connections ending, which leaves 1 and 2 in
  // the table.
  silent.reset();
  newcomer.reset();
  auto another = enter(5);
  // 5 becomes idle and proven long after 1 did, so 1 is the one to go.
  another->idle(true);
  // Only proven and busy ones left: the longest idle proven one.
  EXPECT_TRUE(table->makeRoom());
  EXPECT_EQ(closed, (std::vector<int>{3, 4, 1}));
  proven.reset();
  // With 1 gone, the remaining 2, 5 and 6 are all busy and fill the cap of 3.
  another->busy();
  auto last = enter(6);
  last->busy();
  // Everyone busy: no room, nobody closed.
  EXPECT_FALSE(table->makeRoom());
  EXPECT_EQ(closed.size(), 3u);
}

// The first argument of readyHost is the host as it was asked for, the second the address it
// resolved to.
TEST(SandboxListenAddress, ReadyLineShowsAnAddressClientsCanUse) {
  using boost::asio::ip::make_address;
  // A wildcard is an address to listen on, not one to connect to, so it becomes the loopback of
  // the same family. IPv6 hosts get brackets so that a port can follow in a URL, and a name such
  // as localhost is kept as given.
  EXPECT_EQ(readyHost("0.0.0.0", make_address("0.0.0.0")), "127.0.0.1");
  EXPECT_EQ(readyHost("::", make_address("::")), "[::1]");
  EXPECT_EQ(readyHost("127.0.0.1", make_address("127.0.0.1")), "127.0.0.1");
  EXPECT_EQ(readyHost("localhost", make_address("127.0.0.1")), "localhost");
  EXPECT_EQ(readyHost("::1", make_address("::1")), "[::1]");
  EXPECT_TRUE(reachableBeyondLoopback(make_address("0.0.0.0")));
  EXPECT_TRUE(reachableBeyondLoopback(make_address("::")));
  EXPECT_TRUE(reachableBeyondLoopback(make_address("192.0.2.7")));
  EXPECT_FALSE(reachableBeyondLoopback(make_address("127.0.0.2")));
  EXPECT_FALSE(reachableBeyondLoopback(make_address("::1")));
  // An IPv4-mapped address needs its inner IPv4 address checked, since Asio's own IPv6 loopback
  // test accepts only ::1.
  EXPECT_FALSE(reachableBeyondLoopback(make_address("::ffff:127.0.0.1")));
  // Two descriptors a connection beside the reserve, never above the wish.
  EXPECT_EQ(connectionCap(1024, 1u << 20), 1024u);
  EXPECT_EQ(connectionCap(1024, 1024), (1024 - kReservedDescriptors) / 2);
  // A tiny descriptor limit still yields one connection, never zero.
  EXPECT_EQ(connectionCap(1024, 10), 1u);
}

Request requestOf(std::string path, std::string body, std::map<std::string, std::string> headers = {}) {
  Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

TEST(SandboxRequestLog, BoundedByEntriesAndBytesNewestKept) {
  // Five records against a limit of three drop bodies 0 and 1. The text lists the oldest first, so
  // index 0 holds "2".
  RequestLog byCount({.maxEntries = 3, .maxBytes = 1 << 20});
  for (int i = 0; i < 5; ++i) byCount.record(requestOf("/p", std::to_string(i)));
  auto kept = nlohmann::json::parse(byCount.text());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["body"], "2");

  // The 5000-byte bodies are cut to 3000. Three of them take 9000 bytes plus their overhead and
  // fit in 10000, while a fourth would need 12000, so bytes set the limit here and not the 100
  // entries.
  RequestLog byBytes({.maxEntries = 100, .maxBytes = 10000, .bodyCut = 3000});
  for (int i = 0; i < 10; ++i) byBytes.record(requestOf("/p", std::string(5000, static_cast<char>('a' + i))));
  EXPECT_LE(byBytes.bytes(), 10000u);
  kept = nlohmann::json::parse(byBytes.text());
  ASSERT_EQ(kept.size(), 3u);
  // The last record has i = 9, and 'a' + 9 is 'j'.
  EXPECT_EQ(kept.back()["body"], std::string(3000, 'j'));
  byBytes.clear();
  EXPECT_EQ(byBytes.bytes(), 0u);
  EXPECT_EQ(byBytes.text(), "[]");
}

TEST(SandboxRequestLog, ReaderStreamsPiecesAndSkipsWhatWasDropped) {
  RequestLog log({.maxEntries = 1000, .maxBytes = 64 << 20});
  // Odd numbers get /a/x, so 20 of the 40 entries match the prefix read below.
  for (int i = 0; i < 40; ++i) log.record(requestOf(i % 2 ? "/a/x" : "/b/x", std::string(10000, 'z')));
  auto reader = log.read("/a/");
  std::string whole;
  int pieces = 0;
  // next() fills one piece and tells whether more follow. A single piece need not be valid JSON,
  // so parsing waits until all are joined.
  for (bool more = true; more; ++pieces) {
    std::string piece;
    more = reader.next(piece);
    EXPECT_LE(piece.size(), 80000u);
    whole += piece;
    // Entries added meanwhile are not part of this answer; cleared ones
    // are skipped.
    if (pieces == 0) log.record(requestOf("/a/late", "late"));
  }
  EXPECT_GT(pieces, 1);
  auto parsed = nlohmann::json::parse(whole);
  EXPECT_EQ(parsed.size(), 20u);
  for (const auto& entry : parsed) EXPECT_EQ(entry["path"], "/a/x");
}

// The two lists differ on purpose: a signature is masked as a header but kept as a query
// parameter.
TEST(SandboxRequestLog, SecretHeaderAndParameterNames) {
  for (const char* name : {"authorization", "proxy-authorization", "cookie", "x-auth-token", "x-api-key",
                           "client-secret", "x-amz-signature"}) {
    EXPECT_TRUE(RequestLog::secretHeader(name)) << name;
  }
  for (const char* name : {"request-src", "platform-id", "content-type", "host", "user-agent"}) {
    EXPECT_FALSE(RequestLog::secretHeader(name)) << name;
  }
  for (const char* name : {"token", "access_token", "password", "api_key", "client_secret"}) {
    EXPECT_TRUE(RequestLog::secretParameter(name)) << name;
  }
  // A presigned address's parts are data the request carries.
  for (const char* name : {"signature", "expires", "url", "page"}) EXPECT_FALSE(RequestLog::secretParameter(name)) << name;
}

TEST(SandboxJobs, ShortWorkDoesNotWaitBehindLongWork) {
  auto db = Db::open(":memory:");
  ASSERT_TRUE(db.has_value());
  Records records(**db);
  std::mutex state;
  Jobs jobs(**db, records, state);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  // The long job holds its worker here until the test opens the gate. The predicate also covers a
  // gate opened before the wait begins.
  jobs.defineKind("long", [&](JobContext&) -> Result<nlohmann::json> {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return open; });
    return nlohmann::json("long done");
  });
  jobs.defineKind("short", [](JobContext&) -> Result<nlohmann::json> { return nlohmann::json("short done"); });
  // Two workers are the least that lets the short job finish while the long one blocks; with one,
  // it could be stuck behind it.
  jobs.start(2);
  int64_t longJob = 0;
  int64_t shortJob = 0;
  {
    // create() and view() are called under the mutex that was handed to Jobs, and it is released
    // again before notify() and awaitWork().
    std::lock_guard lock(state);
    longJob = jobs.create("long", 0);
    shortJob = jobs.create("short", 0);
  }
  jobs.notify();
  jobs.awaitWork(shortJob, std::chrono::seconds(10));
  {
    std::lock_guard lock(state);
    EXPECT_EQ(jobs.view(shortJob)->state, "success");
    EXPECT_EQ(jobs.view(longJob)->state, "running");
  }
  {
    // The flag changes under the gate's lock, so the waiting job cannot miss it between its check
    // and its sleep.
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  jobs.awaitWork(longJob, std::chrono::seconds(10));
  {
    std::lock_guard lock(state);
    EXPECT_EQ(jobs.view(longJob)->state, "success");
  }
  jobs.stop();
}

}  // namespace
}  // namespace vantorel::sandbox
