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
#include "sandbox/options.hpp"
#include "sandbox/server.hpp"

namespace {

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
