#include "support/json.hpp"

#include <gtest/gtest.h>

#include "support/json_detail.hpp"

#include <limits>
#include <string>

namespace vantorel::json {
namespace {

std::string errorOf(const Status& st) { return st ? std::string("<ok>") : st.error().text; }

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonValidate, ReportsGoScannerErrors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      // At the end Go feeds one space, so truncated literals name ' '.
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},  // byte read as U+00FF
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"[\"a\"}", "invalid character '}' after array element"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(validate(c.in)), c.want) << c.in;
    EXPECT_TRUE(detail::quickCheckAgrees(c.in)) << c.in;
  }
}

TEST(JsonValidate, AcceptsValidDocuments) {
  for (std::string_view ok : {"0", " -0.5e-3 ", "\t{}\r\n", R"({"a":[true,false,null,{"b":{}}],"":""})",
                              "\"\\u00e9\\n\\/\\\"\\\\ \xff raw bytes\"", "[1E5,1e+5,-0,0.0]"}) {
    EXPECT_EQ(errorOf(validate(ok)), "<ok>") << ok;
    EXPECT_TRUE(detail::quickCheckAgrees(ok)) << ok;
  }
}

TEST(JsonValidate, NestingLimitIsTenThousand) {
  EXPECT_EQ(errorOf(validate(nested(kMaxDepth))), "<ok>");
  EXPECT_EQ(errorOf(validate(nested(kMaxDepth + 1))), "invalid character '[' exceeded max depth");
  std::string objects;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_EQ(errorOf(validate(objects)), "invalid character '{' exceeded max depth");
  for (const std::string& deep : {nested(kMaxDepth), nested(kMaxDepth + 1), objects}) {
    EXPECT_TRUE(detail::quickCheckAgrees(deep));
  }
}

TEST(JsonValidate, SplitsATopLevelObjectInTheSamePass) {
  std::vector<Member> members;
  ASSERT_EQ(errorOf(validate(R"( {"a" : {"x":[1,"]}"]} , "b\u00e9":"s" ,"a": null, "n": -1.5e3 } )", members)),
            "<ok>");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].name, "a");
  EXPECT_EQ(members[0].value, R"({"x":[1,"]}"]})");
  EXPECT_EQ(members[1].name, "b\xc3\xa9");
  EXPECT_EQ(members[1].value, R"("s")");
  EXPECT_EQ(members[2].value, "null");
  EXPECT_EQ(members[3].value, "-1.5e3");
  // Other values validate with no members; a refusal leaves none behind.
  for (std::string_view other : {"[{\"a\":1}]", "null", "\"{}\"", " {} "}) {
    EXPECT_EQ(errorOf(validate(other, members)), "<ok>") << other;
    EXPECT_TRUE(members.empty()) << other;
  }
  EXPECT_EQ(errorOf(validate(R"({"a":1,"b":tru})", members)), "invalid character '}' in literal true (expecting 'e')");
  EXPECT_TRUE(members.empty());
}

TEST(JsonIndent, ReindentsLikeMarshalIndentOfRawMessage) {
  const std::string raw =
      " {\"b\" : [1.0, {} ,[ ], {\"x\":[ ]}, -1e5],\n \"a\":\"<&> \xe2\x80\xa8\xe2\x80\xa9 \\u2028 \\/ \\\" x\", "
      "\"c\":{\"z\":null,\"y\":true}} ";
  std::string out;
  appendIndented(out, raw);
  EXPECT_EQ(out, R"({
  "b": [
    1.0,
    {},
    [],
    {
      "x": []
    },
    -1e5
  ],
  "a": "\u003c\u0026\u003e \u2028\u2029 \u2028 \/ \" x",
  "c": {
    "z": null,
    "y": true
  }
})");
}

TEST(JsonIndent, StartsAtGivenDepthAndAppends) {
  std::string out = "{\n  \"data\": ";
  appendIndented(out, R"({"a":[1,2]})", 1);
  EXPECT_EQ(out, "{\n  \"data\": {\n    \"a\": [\n      1,\n      2\n    ]\n  }");
  std::string scalar;
  appendIndented(scalar, " 42 ", 3);
  EXPECT_EQ(scalar, "42");
}

TEST(JsonIndent, LongStringsKeepEscapesAcrossBlockBoundaries) {
  // Escapes and HTML bytes land on and around 16-byte boundaries.
  const std::string body = std::string(15, 'a') + "\\\"" + std::string(14, 'b') + "\\\\" + "<" +
                           std::string(20, 'c') + "\xe2\x80\xa8" + std::string(13, 'd') + "\xe2\x82\xac&";
  std::string out;
  appendIndented(out, "[\"" + body + "\"]");
  const std::string want = std::string(15, 'a') + "\\\"" + std::string(14, 'b') + "\\\\" + "\\u003c" +
                           std::string(20, 'c') + "\\u2028" + std::string(13, 'd') + "\xe2\x82\xac\\u0026";
  EXPECT_EQ(out, "[\n  \"" + want + "\"\n]");
}

TEST(JsonCompact, DropsWhiteSpaceOutsideStrings) {
  const std::string_view raw = " { \"a\" : [ 1 , 2.50 ] ,\n\t\"b\" : \" x <y> \" } ";
  std::string escaped;
  appendCompact(escaped, raw);
  EXPECT_EQ(escaped, R"({"a":[1,2.50],"b":" x \u003cy\u003e "})");
  std::string plain = "prefix:";
  appendCompact(plain, raw, false);
  EXPECT_EQ(plain, R"(prefix:{"a":[1,2.50],"b":" x <y> "})");
}

TEST(JsonObjectMembers, SplitsInOrderWithDuplicates) {
  auto members = objectMembers(R"( {"a" : {"x":[1,"]}"]} , "b\u00e9":"s" ,"a": null, "n": -1.5e3 } )");
  ASSERT_TRUE(members) << members.error().text;
  ASSERT_EQ(members->size(), 4u);
  EXPECT_EQ((*members)[0].name, "a");
  EXPECT_EQ((*members)[0].value, R"({"x":[1,"]}"]})");
  EXPECT_EQ((*members)[1].name, "b\xc3\xa9");
  EXPECT_EQ((*members)[1].value, R"("s")");
  EXPECT_EQ((*members)[2].value, "null");
  EXPECT_EQ((*members)[3].value, "-1.5e3");
  auto empty = objectMembers(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto array = objectMembers("[1]");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text, "json: cannot unmarshal array into Go value of type map[string]json.RawMessage");
  // Input that was not validated first is refused, never sliced past its end.
  for (std::string_view cut : {R"({"a")", R"({"a":)", R"({"a)", "{\"a\\"}) {
    EXPECT_NO_THROW((void)objectMembers(cut)) << cut;
  }
  EXPECT_EQ(objectMembers(R"({"a")").error().text, "unexpected end of JSON input");
}

TEST(JsonUnquote, FollowsGoSurrogateAndUtf8Rules) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("\u00e9\/\b\f\n\r\t\\\"")", "\xc3\xa9/\b\f\n\r\t\\\""},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe4\xb8\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // one replacement per undecodable byte
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    auto got = unquote(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (std::string_view bad : {"abc", R"("a)", R"("\x")", R"("\u12")", "\"a\nb\"", "\"a\"b\""}) {
    EXPECT_FALSE(unquote(bad)) << bad;
  }
}

TEST(JsonQuote, EscapesLikeGoEncoder) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"a\"b\\c\n\r\t", R"("a\"b\\c\n\r\t")"},
      {std::string_view("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f/", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f/\""},
      {"a\xff" "b\xe4\xb8", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonMarshal, WritesGoStyleCompactJson) {
  nlohmann::json v = {{"b", 1},
                      {"a", {true, nullptr, 2.5, "x<", 1.0, 1e21, 1e-7}},
                      {"c", nlohmann::json::object()},
                      {"d", nlohmann::json::array()},
                      {"u", std::numeric_limits<uint64_t>::max()},
                      {"i", std::numeric_limits<int64_t>::min()}};
  EXPECT_EQ(marshal(v), R"({"a":[true,null,2.5,"x\u003c",1,1e+21,1e-7],"b":1,"c":{},"d":[],)"
                        R"("i":-9223372036854775808,"u":18446744073709551615})");
  nlohmann::ordered_json o;
  o["z"] = 1;
  o["a"] = nlohmann::ordered_json::object({{"y", "\xff"}, {"b", nlohmann::ordered_json::array({1, 2})}});
  EXPECT_EQ(marshal(o), R"({"z":1,"a":{"y":"\ufffd","b":[1,2]}})");
  EXPECT_EQ(marshal(nlohmann::json("s")), R"("s")");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  auto v = parse(R"([9223372036854775807, 9223372036854775808, 18446744073709551616, 1.0, -5, 1e2, 1e-400, -0])");
  ASSERT_TRUE(v) << v.error().text;
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_integer() && !a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_TRUE(a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_EQ(a[4].get<int64_t>(), -5);
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[6].get<double>(), 0.0);
  EXPECT_EQ(marshal(a), "[9223372036854775807,9223372036854775808,18446744073709552000,1,-5,100,0,0]");
  auto tiny = parse("[1e-9223372036854775807, 0.0001e-400]");
  ASSERT_TRUE(tiny) << tiny.error().text;
  EXPECT_EQ(marshal(*tiny), "[0,0]");
  EXPECT_FALSE(parse("3E9223372036854775807"));
  auto huge = parse("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "json: cannot unmarshal number 1e400 into Go value of type float64");
}

TEST(JsonParse, StringsAndMembersDecodeLikeGo) {
  auto v = parse("{\"a\":1,\"s\":\"x\xff\\ud800\",\"a\":2,\"k\\u00e9\":[]}");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ((*v)["a"], 2);  // the last duplicate wins
  EXPECT_EQ((*v)["s"], "x\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE((*v)["k\xc3\xa9"].is_array());
  auto bad = parse("[1,]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid character ']' looking for beginning of value");
  auto ordered = parseOrdered(R"({"b":1,"a":{"d":[{}],"c":"2"}})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(marshal(*ordered), R"({"b":1,"a":{"d":[{}],"c":"2"}})");
}

TEST(JsonParse, DeepestAllowedValueRoundTrips) {
  std::string deep;
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) deep += R"([{"k":)";
  deep += "0";
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) deep += "}]";
  auto v = parseOrdered(deep);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(marshal(*v), deep);
  EXPECT_FALSE(parse(nested(kMaxDepth + 1)));
}

class JsonRead : public ::testing::Test {
 protected:
  nlohmann::json obj = *parse(R"({"i":5,"f":1.0,"e":1e2,"s":"1","big":9223372036854775808,"n":null,
    "b":true,"neg":-3000000000,"Name":"folded","name2":"x","NAME2":"y","d":2.5,"arr":[1]})");
};

TEST_F(JsonRead, IntegersAcceptOnlyFittingIntegerLiterals) {
  struct Case {
    std::string_view key, error;
  };
  const Case int64Cases[] = {
      {"i", ""},
      {"neg", ""},
      {"f", "json: cannot unmarshal number into Go struct field .f of type int64"},
      {"e", "json: cannot unmarshal number into Go struct field .e of type int64"},
      {"s", "json: cannot unmarshal string into Go struct field .s of type int64"},
      {"big", "json: cannot unmarshal number 9223372036854775808 into Go struct field .big of type int64"},
      {"arr", "json: cannot unmarshal array into Go struct field .arr of type int64"},
  };
  for (const auto& c : int64Cases) {
    int64_t out = 0;
    auto st = read(obj, c.key, out);
    EXPECT_EQ(st ? "" : st.error().text, c.error) << c.key;
  }
  int small = 7;
  auto st = read(obj, "neg", small);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "json: cannot unmarshal number -3000000000 into Go struct field .neg of type int");
  EXPECT_EQ(small, 7);
  ASSERT_TRUE(read(obj, "i", small));
  EXPECT_EQ(small, 5);
}

TEST_F(JsonRead, AbsentAndNullLeaveValuesUnchanged) {
  int64_t i = 9;
  std::string s = "keep";
  double d = 1.5;
  bool b = false;
  for (std::string_view key : {"n", "missing"}) {
    EXPECT_TRUE(read(obj, key, i));
    EXPECT_TRUE(read(obj, key, s));
    EXPECT_TRUE(read(obj, key, d));
    EXPECT_TRUE(read(obj, key, b));
  }
  EXPECT_EQ(i, 9);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(b);
  EXPECT_TRUE(read(nlohmann::json(), "i", i));
  EXPECT_EQ(i, 9);
  auto notObject = read(nlohmann::json::array(), "i", i);
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().text, "json: cannot unmarshal array into Go value of type struct");
}

TEST_F(JsonRead, OtherTypesAreStrict) {
  double d = 0;
  ASSERT_TRUE(read(obj, "i", d));
  EXPECT_EQ(d, 5.0);
  ASSERT_TRUE(read(obj, "big", d));
  EXPECT_EQ(d, 9223372036854775808.0);
  EXPECT_EQ(read(obj, "s", d).error().text, "json: cannot unmarshal string into Go struct field .s of type float64");
  std::string s;
  ASSERT_TRUE(read(obj, "s", s));
  EXPECT_EQ(s, "1");
  EXPECT_EQ(read(obj, "i", s).error().text, "json: cannot unmarshal number 5 into Go struct field .i of type string");
  bool b = false;
  ASSERT_TRUE(read(obj, "b", b));
  EXPECT_TRUE(b);
  EXPECT_EQ(read(obj, "s", b).error().text, "json: cannot unmarshal string into Go struct field .s of type bool");
  nlohmann::json any = 1;
  ASSERT_TRUE(read(obj, "arr", any));
  EXPECT_EQ(any, nlohmann::json::array({1}));
  ASSERT_TRUE(read(obj, "n", any));
  EXPECT_TRUE(any.is_null());
}

TEST_F(JsonRead, LookupIsExactThenCaseInsensitive) {
  std::string s;
  ASSERT_TRUE(read(obj, "name", s));
  EXPECT_EQ(s, "folded");
  ASSERT_TRUE(read(obj, "NAME2", s));
  EXPECT_EQ(s, "y");
  ASSERT_TRUE(read(obj, "name2", s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(find(obj, "nAmE"), &obj["Name"]);
  EXPECT_EQ(find(obj, "nam"), nullptr);
  EXPECT_EQ(find(nlohmann::json(), "i"), nullptr);
}

}  // namespace
}  // namespace vantorel::json
