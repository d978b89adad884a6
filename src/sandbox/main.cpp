// vantorel-sandbox: a local, stateful stand-in for the platform.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "sandbox/app.hpp"
#include "sandbox/connection_table.hpp"
#include "sandbox/data_lock.hpp"
#include "sandbox/listen_address.hpp"
#include "sandbox/logger.hpp"
#include "sandbox/options.hpp"
#include "sandbox/server.hpp"

namespace {

// Connections hold descriptors: the soft limit is raised as far as the hard
// one allows, and the cap on connections is kept below what it leaves.
std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is assumed and the connection cap is worked out from that.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    // The raise is tried on a copy, so a refused one leaves `limit` at the soft value still in
    // force.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // "Unlimited" becomes 2^20 = 1048576, a finite number that also fits the signed field it is
  // logged in.
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(limit.rlim_cur);
}

// Object addresses that content stores carry the port they were made on.
// With a data directory, a run on port 0 takes the previous run's port
// again when it is free, so those addresses keep working.
std::filesystem::path portFile(const std::string& data) { return std::filesystem::path(data) / "listen-port"; }

// No port comes back for a run in memory, a missing or unreadable file, or a number outside 1 to
// 65535; main() then binds the port it was asked for.
std::optional<uint16_t> previousPort(const std::string& data) {
  if (data.empty()) return std::nullopt;
  std::ifstream in(portFile(data));
  unsigned port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

void rememberPort(const std::string& data, uint16_t port) {
  if (data.empty()) return;
  std::ofstream(portFile(data), std::ios::trunc) << port << "\n";
}

// "HOST:PORT", "[v6]:PORT"; the host keeps no brackets.
bool splitListen(const std::string& text, std::string& host, uint16_t& port) {
  // The last colon splits, so "[::1]:8080" gives "[::1]" and "8080". A text that starts with its
  // only colon, such as ":80", has no host and is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  // Brackets come off for the bind; readyHost() puts them back for display.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = text.substr(colon + 1);
  // With one to five plain digits std::stoul cannot throw, and the signs and spaces it would
  // accept are refused here. 99999 gets through and is caught by the range check below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::sandbox;
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails with EFBIG, which an upload
  // answers, instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);

  Options options;
  CLI::App cli{kSummary};
  declareOptions(cli, options);
  CLI11_PARSE(cli, argc, argv);

  std::string host;
  uint16_t port = 0;
  if (!splitListen(options.listen, host, port)) {
    logger().error("invalid --listen, want HOST:PORT", {{"listen", options.listen}});
    return 2;
  }
  if (options.token.empty() || options.tenant.empty()) {
    logger().error("--token and --tenant-uuid must not be empty");
    return 2;
  }

  // Taken before App::create() gets the directory, and declared before `app`, so it is released
  // only after the application has been destroyed.
  std::optional<DataLock> dataLock;
  if (!options.data.empty()) {
    auto lock = DataLock::acquire(options.data);
    if (!lock) {
      logger().error("cannot start", {{"error", lock.error().text}});
      return 1;
    }
    dataLock.emplace(std::move(*lock));
  }

  Settings settings{options.token, options.tenant, options.data, options.presignSeconds,
                    std::chrono::milliseconds(options.wsIdleTimeoutMs)};
  settings.wsConnectTimeout = std::chrono::milliseconds(options.wsConnectTimeoutMs);
  settings.adminToken = options.adminToken;
  settings.requestLog.maxEntries = options.requestLogEntries;
  settings.requestLog.maxBytes = options.requestLogBytes;
  settings.jobWorkers = options.jobWorkers;
  auto app = App::create(std::move(settings));
  if (!app) {
    logger().error("cannot start", {{"error", app.error().text}});
    return 1;
  }
  (*app)->start();

  boost::asio::io_context ioc(options.threads);
  ServerOptions serverOptions;
  serverOptions.headerTimeout = std::chrono::milliseconds(options.headerTimeoutMs);
  // The limit has to be raised before the cap is computed, because the cap is derived from the
  // result.
  const std::uint64_t descriptors = raiseDescriptorLimit();
  serverOptions.maxConnections = connectionCap(options.maxConnections, descriptors);
  if (serverOptions.maxConnections < options.maxConnections) {
    logger().warn("--max-connections lowered to fit the descriptor limit",
                  {{"max_connections", static_cast<int64_t>(serverOptions.maxConnections)},
                   {"descriptors", static_cast<int64_t>(descriptors)}});
  }
  // The handlers below keep this reference; `app` is declared before the server and so outlives
  // it.
  App& application = **app;
  HttpServer server(ioc, serverOptions, [&application](Request request, std::shared_ptr<Exchange> exchange) {
    application.handle(std::move(request), std::move(exchange));
  });
  server.setUpgradeHandler([&application](auto& stream, auto& request) {
    return application.broker().accept(stream, request);
  });
  server.setObjectStore(&application.objects());
  // Must happen before ioc.run() lets connections in: the broker stores and reads this pointer
  // without a lock.
  application.broker().setConnectionTable(server.connections());
  const auto previous = previousPort(options.data);
  // Starts as a failure, so the second attempt runs both when no earlier port applies and when the
  // earlier port could not be bound.
  vantorel::Result<boost::asio::ip::tcp::endpoint> bound = vantorel::fail("not bound");
  if (port == 0 && previous) bound = server.listen(host, *previous);
  if (!bound) bound = server.listen(host, port);
  // True when --listen names another port, or when the earlier one was taken and port 0 gave a new
  // one.
  if (bound && previous && bound->port() != *previous) {
    logger().warn("this data directory was last served on another port: addresses stored in content by earlier "
                  "runs (object URLs) point to that port; start with --listen on it to keep them working",
                  {{"previous_port", int64_t{*previous}}, {"port", int64_t{bound->port()}}});
  }
  if (!bound) {
    logger().error("cannot start", {{"error", bound.error().text}});
    return 1;
  }

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // ioc.stop() makes run() return on each thread, which lets main() go on to the joins below.
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    ioc.stop();
  });

  // Written only after a successful bind and with the port really bound, so a failed start keeps
  // the earlier value.
  rememberPort(options.data, bound->port());
  const std::string shownHost = readyHost(host, bound->address());
  if (reachableBeyondLoopback(bound->address())) {
    if (options.adminToken.empty()) {
      logger().warn("listening beyond loopback: the administration API (/_sandbox/: reset, faults, request log) "
                    "needs no token, so anyone who reaches this port can use it; set --admin-token to require one",
                    {{"listen", options.listen}});
    } else {
      logger().warn("listening beyond loopback: reachable from other machines", {{"listen", options.listen}});
    }
  }
  std::printf("http://%s:%u\n", shownHost.c_str(), static_cast<unsigned>(bound->port()));
  // Standard output to a pipe is buffered in full; without the flush a caller waiting for this
  // line would not get it.
  std::fflush(stdout);
  logger().info("serving", {{"address", fmt::format("{}:{}", shownHost, bound->port())},
                            {"data", options.data.empty() ? std::string("(memory)") : options.data}});

  std::vector<std::thread> threads;
  // Counts from 1 because the main thread runs the loop too: with 4 threads, 3 are started here.
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  // Joined before the application stops, so no handler is still running in it at that point.
  for (auto& t : threads) t.join();
  (*app)->stop();
  logger().info("stopped");
  return 0;
}
