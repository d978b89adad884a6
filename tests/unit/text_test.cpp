#include "support/text.hpp"

#include <gtest/gtest.h>

namespace vantorel::text {
namespace {

TEST(FoldCase, FoldsEveryScriptAndKeepsInvalidBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC.Txt", "abc.txt"},
      {".Ä", ".ä"},
      {"ÀÖØÞ", "àöøþ"},
      {"ĀăĲ", "āăĳ"},          // alternating upper/lower blocks
      {"ΣΊΓΜΑ ς", "σίγμα σ"},  // final sigma folds to sigma
      {"ДЖ", "дж"},
      {"ẞ", "ß"},              // simple folding keeps one character
      {"\u212A\u2126", "kω"},  // Kelvin and Ohm signs
      {"Ａ", "ａ"},            // full-width
      {"𐐀", "𐐨"},            // outside the basic plane
      {"İ", "İ"},              // no simple folding
      {"课程", "课程"},
      {"a\xff\xc3", "a\xff\xc3"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(foldCase(in), want) << in;
}

}  // namespace
}  // namespace vantorel::text
