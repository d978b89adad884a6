#include "support/gofmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantorel::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(GoFmt, QuoteMatchesStrconvQuote) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"中文 text", R"("中文 text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},                 // truncated rune: one escape per byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // encoded surrogate is invalid
      {"\xc2\x80\xc2\xa0\xc2\xad", R"("\u0080\u00a0\u00ad")"},
      {"\xe2\x80\x8b\xee\x80\x80", R"("\u200b\ue000")"},  // format and private-use runes
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xef\xbf\xbd\xf0\x9f\x98\x80", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},  // U+FFFD and emoji print
      {"\xe0\xa4\x95\xe0\xa5\x8d", "\"\xe0\xa4\x95\xe0\xa5\x8d\""},          // combining marks print
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(GoFmt, FormatGUsesShortestDigitsAndGoExponents) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {2, "2"},           {0.5, "0.5"},         {0.0001, "0.0001"},     {0.00001, "1e-05"},
      {123456, "123456"}, {1e6, "1e+06"},       {1.5e7, "1.5e+07"},     {1234567, "1.234567e+06"},
      {-2.5, "-2.5"},     {0.1 + 0.2, "0.30000000000000004"},           {1e21, "1e+21"},
      {1e-300, "1e-300"}, {0.0, "0"},           {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatG(c.in), c.want) << c.want;
}

TEST(GoFmt, FormatJSONFloatSwitchesFormAtGoThresholds) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {10, "10"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {18446744073709551616.0, "18446744073709552000"},  // shortest digits, zero padded
      {1e20 + 65536, "100000000000000070000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatJSONFloat(c.in), c.want) << c.want;
}

TEST(GoFmt, FormatDurationMatchesDurationString) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1200us, "1.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {120s, "2m0s"},
      {3600s, "1h0m0s"},
      {90061s + 5ms, "25h1m1.005s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(GoFmt, ParseInt64AcceptsOnlySignedDecimal) {
  EXPECT_EQ(parseInt64("42"), 42);
  EXPECT_EQ(parseInt64("-42"), -42);
  EXPECT_EQ(parseInt64("+7"), 7);
  EXPECT_EQ(parseInt64("007"), 7);
  EXPECT_EQ(parseInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  for (std::string_view bad : {"", "-", "+", " 1", "1 ", "1_000", "0x10", "1.0", "1e3", "9223372036854775808",
                               "-9223372036854775809", "99999999999999999999999", "--1"}) {
    EXPECT_EQ(parseInt64(bad), std::nullopt) << bad;
  }
}

TEST(GoFmt, TrimSpaceTrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa9\xc2\x85", "x"},
      {"\xe1\x9a\x80\xe2\x80\x8a\xe2\x80\xafy\xe2\x81\x9f", "y"},
      {"\xe2\x80\x8bz\xe2\x80\x8b", "\xe2\x80\x8bz\xe2\x80\x8b"},  // zero width space is not white space
      {"\xc2 q \xa0", "\xc2 q \xa0"},                                // broken runes stop trimming
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(GoFmt, QueryEscapeAndFormEncoding) {
  EXPECT_EQ(queryEscape("a b&c=d/\xc3\xa9~_-.+%"), "a+b%26c%3Dd%2F%C3%A9~_-.%2B%25");
  EXPECT_EQ(encodeForm({{"b", "2"}, {"a", "x y"}, {"A", ""}, {"k&", "?"}}), "A=&a=x+y&b=2&k%26=%3F");
  EXPECT_EQ(encodeForm({}), "");
}

TEST(GoFmt, PathEscapeKeepsOneSegment) {
  // url.PathEscape's results for the same inputs.
  EXPECT_EQ(pathEscape("3f2a-9c_1.~"), "3f2a-9c_1.~");
  EXPECT_EQ(pathEscape("a/b?c#d e%f"), "a%2Fb%3Fc%23d%20e%25f");
  EXPECT_EQ(pathEscape("$&+,:;=@"), "$&+,:;=@");
  EXPECT_EQ(pathEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(pathEscape(""), "");
}

TEST(GoFmt, DecodeRuneRejectsLikeGo) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t width;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", kRuneError, 1},           // overlong
      {"\xe0\x80\x80", kRuneError, 1},       // overlong
      {"\xed\xa0\x80", kRuneError, 1},       // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},   // above U+10FFFF
      {"\xe4\xb8", kRuneError, 1},           // truncated
      {"\xef\xbf\xbd", kRuneError, 3},       // a real U+FFFD
      {"", kRuneError, 0},
  };
  for (const auto& c : cases) {
    auto d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    EXPECT_EQ(d.width, c.width) << c.in;
  }
}

}  // namespace
}  // namespace vantorel::gofmt
