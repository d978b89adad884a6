#include <gtest/gtest.h>

#include "support/percent.hpp"

namespace vantorel::percent {
namespace {

TEST(PercentDecoding, StrictRefusesWhatLenientKeepsAsWritten) {
  struct Case {
    const char* text;
    bool plusIsSpace;
    std::optional<std::string> strict;
    std::string lenient;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c", "a/b/c"},
      {"a+b%2B", true, "a b+", "a b+"},
      {"a+b", false, "a+b", "a+b"},
      {"%41", false, "A", "A"},
      {"100%", false, std::nullopt, "100%"},
      {"%4", false, std::nullopt, "%4"},
      {"%zz%41", false, std::nullopt, "%zzA"},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
      {"", true, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text, c.plusIsSpace), c.strict) << c.text;
    EXPECT_EQ(decodeLenient(c.text, c.plusIsSpace), c.lenient) << c.text;
  }
}

}  // namespace
}  // namespace vantorel::percent
