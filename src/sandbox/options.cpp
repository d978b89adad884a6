/*
 * Binds each command-line option to a field of the caller's Options object. Nothing is stored
 * here: CLI11 keeps references and writes the fields when the caller parses, so `options` must
 * stay alive until then. Defaults are the values the fields hold on entry, which
 * capture_default_str copies into the help text, so they have to be set before this call. A value
 * outside its range makes the parse fail.
 */
#include "sandbox/options.hpp"

namespace vantorel::sandbox {

// The ranges are stated in the texts and their checks carry no description
// of their own, so that the value placeholders stay as written here.
void declareOptions(CLI::App& cli, Options& options) {
  cli.set_version_flag("--version", std::string("vantorel-sandbox ") + VANTOREL_VERSION);
  cli.add_option("--listen", options.listen, "HOST:PORT to serve on; port 0 picks a free port")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  // This and the tenant have no usable default, so parsing fails when either is missing.
  cli.add_option("--token", options.token, "the only Authorization value accepted")->type_name("TOKEN")->required();
  cli.add_option("--tenant-uuid", options.tenant, "the only tenant UUID accepted in paths")
      ->type_name("UUID")
      ->required();
  cli.add_option("--data", options.data, "directory for durable state (created when missing); empty: in memory")
      ->type_name("DIR")
      ->capture_default_str();
  // Both bounds are spelled as int64_t because CLI::Range deduces one type from the pair. The
  // limits also stand in the help text, so change the two together.
  cli.add_option("--header-timeout-ms", options.headerTimeoutMs,
                 "a request header not complete after this long drops the connection (1 to 3600000)")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{3600000}).description(""));
  // The upper bound is seven days, 7 * 24 * 3600 = 604800 seconds, the figure the help text gives.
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
  cli.add_option("--ws-connect-timeout-ms", options.wsConnectTimeoutMs,
                 "a messaging client that has not sent connect this long after its upgrade request is dropped (100 "
                 "to 3600000)")
      ->type_name("MS")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{100}, int64_t{3600000}).description(""));
  // 1 shifted by 20 is the 1048576 named in the text.
  cli.add_option("--max-connections", options.maxConnections,
                 "open connections (HTTP and WebSocket) at most; at the cap the one idle longest is closed for a "
                 "newcomer; lowered to fit the descriptor limit (1 to 1048576)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20).description(""));
  // Neither required nor shown with a default, so leaving it out keeps the field as the caller set
  // it.
  cli.add_option("--admin-token", options.adminToken,
                 "when set, the administration API (/_sandbox/) wants this Authorization value (else 401)")
      ->type_name("TOKEN");
  cli.add_option("--request-log-entries", options.requestLogEntries,
                 "requests the request log keeps at most (0 to 10000000)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{10000000}).description(""));
  // The shift starts from a std::size_t because 2^34 = 17179869184 does not fit in a 32-bit int.
  cli.add_option("--request-log-bytes", options.requestLogBytes,
                 "bytes the request log holds at most (oldest entries dropped first; at most 2^34)")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1} << 34).description(""));
  cli.add_option("--job-workers", options.jobWorkers,
                 "jobs whose work (document conversions, image builds) runs at the same time (1 to 16)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{16}).description(""));
  // Plain int bounds here, unlike the std::size_t pair for the job workers.
  cli.add_option("--threads", options.threads, "threads serving connections (1 to 64)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 64).description(""));
}

}  // namespace vantorel::sandbox
