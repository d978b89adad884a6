#include "sandbox/options.hpp"

namespace vantorel::sandbox {

// The ranges are stated in the texts and their checks carry no description
// of their own, so that the value placeholders stay as written here.
void declareOptions(CLI::App& cli, Options& options) {
  cli.set_version_flag("--version", std::string("vantorel-sandbox ") + VANTOREL_VERSION);
  cli.add_option("--listen", options.listen, "HOST:PORT to serve on; port 0 picks a free port")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  cli.add_option("--token", options.token, "the only Authorization value accepted")->type_name("TOKEN")->required();
  cli.add_option("--tenant-uuid", options.tenant, "the only tenant UUID accepted in paths")
      ->type_name("UUID")
      ->required();
  cli.add_option("--data", options.data, "directory for durable state (created when missing); empty: in memory")
      ->type_name("DIR")
      ->capture_default_str();
  cli.add_option("--header-timeout-ms", options.headerTimeoutMs,
                 "a request header not complete after this long drops the connection (1 to 3600000)")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}).description(""));
  cli.add_option("--presign-seconds", options.presignSeconds,
                 "lifetime of presigned object-store URLs (0: born expired; at most 604800)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{7 * 24 * 3600}).description(""));
  cli.add_option("--ws-idle-timeout-ms", options.wsIdleTimeoutMs,
                 "a messaging client that sends nothing (nor answers pings) for this long is dropped (100 to "
                 "3600000)")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{100}, int64_t{3600000}).description(""));
  cli.add_option("--threads", options.threads, "threads serving connections (1 to 64)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 64).description(""));
}

}  // namespace vantorel::sandbox
