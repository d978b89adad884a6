// vantorel-sandbox: a local, stateful stand-in for the platform.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "sandbox/app.hpp"
#include "sandbox/logger.hpp"
#include "sandbox/server.hpp"

namespace {

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string token;
  std::string tenant;
  std::string data;
  int64_t headerTimeoutMs = 10000;
  int threads = 2;
  int64_t presignSeconds = 3600;
  int64_t wsIdleTimeoutMs = 30000;
};

// "HOST:PORT", "[v6]:PORT"; the host keeps no brackets.
bool splitListen(const std::string& text, std::string& host, uint16_t& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantorel::sandbox;
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  CLI::App cli{"vantorel-sandbox: a local, stateful stand-in for the 岚桉课堂 platform"};
  cli.add_option("--listen", options.listen, "HOST:PORT to serve on; port 0 picks a free port")->capture_default_str();
  cli.add_option("--token", options.token, "the only Authorization value accepted")->required();
  cli.add_option("--tenant-uuid", options.tenant, "the only tenant UUID accepted in paths")->required();
  cli.add_option("--data", options.data, "directory for durable state (created when missing); empty: in memory")
      ->capture_default_str();
  cli.add_option("--header-timeout-ms", options.headerTimeoutMs,
                 "a request header not complete after this long drops the connection")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}));
  cli.add_option("--presign-seconds", options.presignSeconds,
                 "lifetime of presigned object-store URLs (0: born expired)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{7 * 24 * 3600}));
  cli.add_option("--ws-idle-timeout-ms", options.wsIdleTimeoutMs,
                 "a messaging client that sends nothing (nor answers pings) for this long is dropped")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{100}, int64_t{3600000}));
  cli.add_option("--threads", options.threads, "threads serving connections")
      ->capture_default_str()
      ->check(CLI::Range(1, 64));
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

  auto app = App::create({options.token, options.tenant, options.data, options.presignSeconds,
                          std::chrono::milliseconds(options.wsIdleTimeoutMs)});
  if (!app) {
    logger().error("cannot start", {{"error", app.error().text}});
    return 1;
  }
  (*app)->start();

  boost::asio::io_context ioc(options.threads);
  ServerOptions serverOptions;
  serverOptions.headerTimeout = std::chrono::milliseconds(options.headerTimeoutMs);
  App& application = **app;
  HttpServer server(ioc, serverOptions, [&application](Request request, std::shared_ptr<Exchange> exchange) {
    application.handle(std::move(request), std::move(exchange));
  });
  server.setUpgradeHandler([&application](auto& stream, auto& request) {
    return application.broker().accept(stream, request);
  });
  server.setObjectStore(&application.objects());
  server.setObjectFaults([&application](const std::string& method, const std::string& path) {
    return application.objectFault(method, path);
  });
  auto bound = server.listen(host, port);
  if (!bound) {
    logger().error("cannot start", {{"error", bound.error().text}});
    return 1;
  }

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.stop();
    ioc.stop();
  });

  const std::string shownHost = bound->address().is_v6() ? "[" + host + "]" : host;
  std::printf("http://%s:%u\n", shownHost.c_str(), static_cast<unsigned>(bound->port()));
  std::fflush(stdout);
  logger().info("serving", {{"address", fmt::format("{}:{}", shownHost, bound->port())},
                            {"data", options.data.empty() ? std::string("(memory)") : options.data}});

  std::vector<std::thread> threads;
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  (*app)->stop();
  logger().info("stopped");
  return 0;
}
