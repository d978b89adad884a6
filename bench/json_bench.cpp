// Throughput of the raw JSON paths on a platform-like answer of ~50 MB:
// a list of records with ids, names, timestamps, nested tags and metrics.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "support/json.hpp"

namespace {

// The document is built on the first call and kept in a function-local static, so the benchmarks
// share one copy. Each of them calls this before its timing loop, which keeps the building out of
// the measured time.
const std::string& platformAnswer() {
  static const std::string doc = [] {
    std::string s = R"({"total":0,"items":[)";
    // The size is tested before a record is added, so the text ends with a whole record slightly
    // past 52,428,800 bytes. Fields vary with i: record 61 gets day 06, minute 01, score 61.5 and
    // enabled true.
    for (int i = 0; s.size() < 50u * 1024 * 1024; ++i) {
      if (i > 0) s.push_back(',');
      s += fmt::format(
          R"({{"id":{},"uuid":"3f2b8c1e-{:04x}-4a6b-9c1d-7e5f00a1b2c3","name":"record {} <draft> & notes",)"
          R"("title":"\u8bad\u7ec3\u6570\u636e\u96c6 {} \u2014 vision","description":"Collected images of )"
          R"(parts on the line, annotated by the team; see \"notes\" for details.","created_at":)"
          R"("2024-03-{:02}T10:{:02}:00Z","score":{}.{},"ratio":1.0,"enabled":{},"owner":null,)"
          R"("tags":["train","label-{}","v2"],"metrics":{{"precision":0.9{},"recall":0.8{},"map50":[0.5,0.75]}},)"
          R"("empty":{{}},"files":[]}})",
          i, i & 0xffff, i, i, i % 28 + 1, i % 60, i % 100, i % 7, i % 2 ? "true" : "false", i % 13, i % 10,
          i % 9);
    }
    s += "]}";
    return s;
  }();
  return doc;
}

void BM_Validate(benchmark::State& state) {
  const std::string& doc = platformAnswer();
  for (auto _ : state) {
    auto st = vantorel::json::validate(doc);
    benchmark::DoNotOptimize(st);
    if (!st) state.SkipWithError(st.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Indent(benchmark::State& state) {
  const std::string& doc = platformAnswer();
  for (auto _ : state) {
    // A fresh string for each iteration makes the growth of the output buffer part of the measured
    // time.
    std::string out;
    vantorel::json::appendIndented(out, doc, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Compact(benchmark::State& state) {
  std::string spaced;
  // The input is indented first, outside the timing loop, so that there is white space to remove.
  vantorel::json::appendIndented(spaced, platformAnswer());
  for (auto _ : state) {
    std::string out;
    vantorel::json::appendCompact(out, spaced);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes are counted on the indented input, which is larger than the document the other
  // benchmarks count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * spaced.size()));
}

void BM_Parse(benchmark::State& state) {
  const std::string& doc = platformAnswer();
  for (auto _ : state) {
    auto v = vantorel::json::parse(doc);
    // The tree is destroyed at the end of each iteration, so freeing it is timed as well.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Indent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Iterations(2);
