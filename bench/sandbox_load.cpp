// Load check of vantorel-sandbox: N clients on keep-alive connections
// create courses and list them for a few seconds. Prints requests per
// second and latency percentiles; exits 1 when a request failed or an id
// was handed out twice.
//
//   sandbox_load BASE_URL TOKEN TENANT [CLIENTS=20] [SECONDS=5]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Results of all clients. Each thread merges its own figures once, under the mutex, when it ends;
// main reads them without the lock, which is sound only after the joins.
struct Totals {
  std::mutex mutex;
  std::vector<double> latenciesMs;
  std::vector<int64_t> ids;
  int failures = 0;
  std::string firstFailure;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s BASE_URL TOKEN TENANT [CLIENTS] [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const std::string token = argv[2];
  const std::string tenant = argv[3];
  // atoi gives 0 for text that is not a number, so "abc", 0 and negative values all become one
  // client.
  const int clients = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  const int seconds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 5;
  const std::string prefix = "/api/tenant/" + tenant;

  Totals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    // The client number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference and outlives the threads, since main joins them before it
    // returns.
    threads.emplace_back([&, c] {
      httplib::Client client(base);
      client.set_keep_alive(true);
      client.set_read_timeout(30, 0);
      httplib::Headers headers = {{"Authorization", token}};
      // Samples stay local while requests run, so that waiting for the shared mutex does not slow
      // down the clients being measured.
      std::vector<double> latencies;
      std::vector<int64_t> ids;
      int failures = 0;
      std::string failure;
      // The flag is read only between requests: one already under way is finished and counted,
      // which can stretch the run beyond the requested seconds.
      for (int i = 0; !stop.load(); ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // Even rounds create and odd rounds list. The client number and the round make each name
        // distinct within a run: client 3 sends load-3-0, then load-3-2.
        httplib::Result result =
            i % 2 == 0 ? client.Post(prefix + "/course/create", headers,
                                     "name=load-" + std::to_string(c) + "-" + std::to_string(i) + "&type=1&period=1",
                                     "application/x-www-form-urlencoded")
                       : client.Get(prefix + "/course/list?page=1&page_size=10", headers);
        // The time is recorded before the answer is checked, so failed requests also count in the
        // percentiles and in requests per second.
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!result || result->status != 200) {
          ++failures;
          if (failure.empty()) failure = result ? std::to_string(result->status) + " " + result->body : "transport error";
          continue;
        }
        if (i % 2 == 0) {
          // With exceptions off, broken JSON gives a discarded value that is not an object. A
          // missing "data" or "id" is inserted as null by operator[] and then fails its type test.
          auto doc = nlohmann::json::parse(result->body, nullptr, false);
          if (doc.is_object() && doc["data"].is_object() && doc["data"]["id"].is_number_integer()) {
            ids.push_back(doc["data"]["id"].get<int64_t>());
          } else {
            ++failures;
            if (failure.empty()) failure = "create answer without id: " + result->body;
          }
        }
      }
      std::lock_guard lock(totals.mutex);
      totals.latenciesMs.insert(totals.latenciesMs.end(), latencies.begin(), latencies.end());
      totals.ids.insert(totals.ids.end(), ids.begin(), ids.end());
      totals.failures += failures;
      // This keeps the failure of the first client to merge one, which need not be the earliest in
      // time.
      if (totals.firstFailure.empty()) totals.firstFailure = failure;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Measured after the joins, so the time covers the last requests that the count also includes.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  auto& lat = totals.latenciesMs;
  std::sort(lat.begin(), lat.end());
  // The index is truncated: with 150 samples p99 is 148.5, so element 148 of the sorted list. The
  // clamp keeps p = 1 inside the list.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, std::size_t(p * lat.size()))]; };
  const std::set<int64_t> unique(totals.ids.begin(), totals.ids.end());
  // Counts the surplus copies: ids 7, 7, 7, 9 give 4 - 2 = 2.
  const std::size_t duplicates = totals.ids.size() - unique.size();
  std::printf("clients=%d seconds=%.1f requests=%zu req/s=%.0f p50=%.2fms p99=%.2fms max=%.2fms creates=%zu "
              "duplicate_ids=%zu failures=%d\n",
              clients, elapsed, lat.size(), double(lat.size()) / elapsed, pct(0.50), pct(0.99),
              lat.empty() ? 0.0 : lat.back(), totals.ids.size(), duplicates, totals.failures);
  if (totals.failures > 0) std::fprintf(stderr, "first failure: %s\n", totals.firstFailure.c_str());
  // A run without a single request also exits 1, so that it does not pass for a success.
  return totals.failures == 0 && duplicates == 0 && !lat.empty() ? 0 : 1;
}
