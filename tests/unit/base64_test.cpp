/*
 * Checks encode and decode against each other on known pairs, and that decode yields no value for
 * text that is not canonical base64.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/base64.hpp"

namespace vantorel::base64 {
namespace {

TEST(Base64, EncodesRfc4648VectorsAndRoundTrips) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},  // both characters beyond the letters and digits
      {"中", "5Lit"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(encode(plain), encoded) << plain;
    EXPECT_EQ(decode(encoded), plain) << encoded;
  }
}

// "Zh==" fails although its length is right: 'h' is 33, binary 100001, and its low four bits,
// which no byte uses, are not zero. "Zm-_" uses the URL alphabet.
TEST(Base64, DecodeRefusesMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!A==", "Zm-_", "=Zg="}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vantorel::base64
