// Output in bounded pieces: the same bytes as the whole-buffer writer, every
// piece within the bound, and a failed piece ending the output.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "output/output.hpp"
#include "support/chunked_writer.hpp"
#include "support/json.hpp"
#include "support/log.hpp"

namespace vantorel {
namespace {

// Collects what a writer hands on, piece by piece; fails the piece numbered
// `failAt` (1-based) and counts every call.
struct Pieces {
  std::vector<std::string> got;
  // Zero never fails a piece, because `calls` is already at least 1 when the two are compared.
  std::size_t failAt = 0;
  std::size_t calls = 0;

  // The returned function points back to this object, so the object must stay in place while a
  // writer uses it.
  ChunkedWriter::Sink sink() {
    return [this](std::string_view bytes) -> Status {
      ++calls;
      if (calls == failAt) return fail("write /dev/stdout: broken pipe");
      // Copies the bytes, as the view need not stay valid after the call. A failed piece returns
      // earlier and is not recorded, so `calls` can exceed the size of `got`.
      got.emplace_back(bytes);
      return {};
    };
  }
  std::string joined() const {
    std::string all;
    for (const auto& piece : got) all += piece;
    return all;
  }
};

// For example, a depth of 2 gives [["x"]].
std::string nestedArrays(std::size_t depth) {
  return std::string(depth, '[') + "\"x\"" + std::string(depth, ']');
}

// Each object mixes multi-byte text, HTML characters, empty containers, an exponent, a boolean and
// null, so the formatter meets different kinds of token in one list.
std::string listOfObjects(int count) {
  std::string raw = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) raw += ',';
    raw += R"({"id":)" + std::to_string(i) + R"(,"name":"课程 <)" + std::to_string(i) +
           R"(>","tags":[],"meta":{},"score":-1.5e3,"ok":true,"none":null})";
  }
  return raw + "]";
}

// One string token far longer than any piece, with escapes and bytes that
// are rewritten (HTML characters, U+2028) spread across piece boundaries.
std::string hugeString() {
  std::string body;
  // Every seventh round adds 14 bytes with escapes and the others 9 plain letters, 194,292 bytes
  // in all with the quotes. The changing offsets put escapes at varied places within a piece.
  for (int i = 0; i < 20000; ++i) body += i % 7 == 0 ? "a\\\"<\xe2\x80\xa8&\\u00e9" : "bcdefghij";
  return "\"" + body + "\"";
}

// Covers each way to add bytes: one character, a span, a repeated character and +=. A chunk of 7
// gives spans of 17 and 22 bytes, so a single call has to be cut across several pieces.
TEST(ChunkedWriter, PiecesStayWithinTheBoundAndJoinToTheInput) {
  for (std::size_t chunk : std::vector<std::size_t>{1, 2, 7, 64, 1000}) {
    Pieces pieces;
    ChunkedWriter out(pieces.sink(), chunk);
    std::string want;
    out.push_back('{');
    want += '{';
    const std::string span(2 * chunk + 3, 's');
    out.append(span);
    want += span;
    out.append(3 * chunk + 1, ' ');
    want.append(3 * chunk + 1, ' ');
    out += "tail";
    want += "tail";
    ASSERT_TRUE(out.finish());
    EXPECT_EQ(pieces.joined(), want) << chunk;
    for (const auto& piece : pieces.got) {
      // An empty piece would leave the joined text unchanged, so it needs a check of its own.
      EXPECT_GE(piece.size(), 1u);
      EXPECT_LE(piece.size(), chunk);
    }
  }
}

TEST(ChunkedWriter, NothingReachesTheSinkUntilAPieceIsFull) {
  Pieces pieces;
  ChunkedWriter out(pieces.sink(), 8);
  out.append("1234567");
  // Seven of eight bytes are held back. The next two complete the first piece and leave "9" over,
  // which finish() has to hand on.
  EXPECT_EQ(pieces.calls, 0u);
  out.append("89");
  EXPECT_EQ(pieces.calls, 1u);
  ASSERT_TRUE(out.finish());
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"12345678", "9"}));
  Pieces none;
  ChunkedWriter empty(none.sink(), 8);
  ASSERT_TRUE(empty.finish());
  // finish() on a writer that received nothing must not call the sink, not even with an empty
  // piece.
  EXPECT_EQ(none.calls, 0u);
}

// The 16 bytes would make four pieces of 4. The second fails, so the rest, the later append and
// finish() must not reach the sink, and finish() returns that first error.
TEST(ChunkedWriter, FirstFailureStopsTheOutputAndIsReported) {
  Pieces pieces;
  pieces.failAt = 2;
  ChunkedWriter out(pieces.sink(), 4);
  out.append("aaaabbbbccccdddd");
  EXPECT_TRUE(out.failed());
  out.append("eeee");
  auto status = out.finish();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text, "write /dev/stdout: broken pipe");
  EXPECT_EQ(pieces.calls, 2u);
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"aaaa"}));
}

TEST(ChunkedIndent, SameBytesAsTheWholeBufferForEveryShape) {
  const std::vector<std::pair<const char*, std::string>> shapes{
      {"list of objects", listOfObjects(300)},
      {"huge string", hugeString()},
      {"huge string in an object", R"({"k":)" + hugeString() + R"(,"n":[1,2]})"},
      {"deep nesting", nestedArrays(400)},
      {"scalar", " 12.5e-3 "},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})"},
  };
  for (const auto& [name, raw] : shapes) {
    ASSERT_TRUE(json::validate(raw)) << name;
    std::string whole;
    // The reference is written into one string. Depth 1 is the level at which the value sits
    // inside the output envelope, so its inner lines are indented one step more.
    json::appendIndented(whole, raw, 1);
    // A chunk of 1 puts a boundary after every byte, also inside escapes and multi-byte
    // characters.
    for (std::size_t chunk : std::vector<std::size_t>{1, 5, 16, 4096, ChunkedWriter::kDefaultChunk}) {
      Pieces pieces;
      ChunkedWriter out(pieces.sink(), chunk);
      json::writeIndented(out, raw, 1);
      ASSERT_TRUE(out.finish());
      ASSERT_EQ(pieces.joined(), whole) << name << " in pieces of " << chunk;
      for (const auto& piece : pieces.got) ASSERT_LE(piece.size(), chunk) << name;
    }
  }
}

// output::OK with the process edges replaced: what reaches stdout, the
// error line and the exit status.
class OkEnvelope : public ::testing::Test {
 protected:
  struct Exited {
    int status;
  };

  // The three accessors return references to process-wide hooks. The old values are saved first so
  // that TearDown can put them back for other tests.
  void SetUp() override {
    savedOut_ = output::outWriter();
    savedErr_ = log::stderrWriter();
    savedExit_ = output::exitFunc();
    output::outWriter() = pieces.sink();
    log::stderrWriter() = [this](std::string_view bytes) { err += bytes; };
    // Throwing leaves OK at the point where the process would have ended, so no code after the
    // exit call runs; ok() turns the exception into a status.
    output::exitFunc() = [](int status) { throw Exited{status}; };
  }
  void TearDown() override {
    output::outWriter() = savedOut_;
    log::stderrWriter() = savedErr_;
    output::exitFunc() = savedExit_;
  }

  // The exit status OK ended with, or -1 when it returned.
  int ok(std::string_view raw) {
    try {
      output::OK(raw);
    } catch (const Exited& exited) {
      return exited.status;
    }
    return -1;
  }

  Pieces pieces;
  std::string err;

 private:
  output::Writer savedOut_;
  std::function<void(std::string_view)> savedErr_;
  std::function<void(int)> savedExit_;
};

TEST_F(OkEnvelope, LargeAnswerLeavesInBoundedPiecesWithTheSameBytes) {
  const std::string raw = listOfObjects(3000);
  std::string want = "{\n  \"data\": ";
  json::appendIndented(want, raw, 1);
  want += ",\n  \"success\": true\n}\n";
  // Makes sure the answer is long enough: more than four full chunks cannot fit into four pieces,
  // which is why more than 4 are expected below.
  ASSERT_GT(want.size(), 4 * ChunkedWriter::kDefaultChunk);
  EXPECT_EQ(ok(raw), -1);
  EXPECT_EQ(pieces.joined(), want);
  EXPECT_GT(pieces.got.size(), 4u);
  for (const auto& piece : pieces.got) EXPECT_LE(piece.size(), ChunkedWriter::kDefaultChunk);
  EXPECT_EQ(err, "");
}

// Prefix, value and suffix are gathered in the same buffer, so a short answer reaches the sink in
// a single call.
TEST_F(OkEnvelope, SmallAnswerIsOneWrite) {
  EXPECT_EQ(ok(R"({"a":[1]})"), -1);
  EXPECT_EQ(pieces.got, (std::vector<std::string>{"{\n  \"data\": {\n    \"a\": [\n      1\n    ]\n  },\n"
                                                  "  \"success\": true\n}\n"}));
}

// The first piece has already left when the second fails, and it cannot be taken back. The failure
// shows in the error line and in exit status 1.
TEST_F(OkEnvelope, FailedWriteMidwayBecomesTheErrorLine) {
  pieces.failAt = 2;
  EXPECT_EQ(ok(hugeString()), 1);
  EXPECT_EQ(pieces.calls, 2u);
  EXPECT_EQ(pieces.got.size(), 1u);
  EXPECT_EQ(err, "level=error msg=write /dev/stdout: broken pipe\n");
}

}  // namespace
}  // namespace vantorel
