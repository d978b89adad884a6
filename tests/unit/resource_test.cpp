// Pure logic of course resources: flag conversion, flavor matching, label
// matching and the request record's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/resource.hpp"
#include "command/resource.hpp"
#include "service/resource.hpp"
#include "support/json.hpp"

namespace vantorel {
namespace {

using service::ImageFamily;

TEST(ParseCSVValues, TrimsDropsBlanksKeepsOrderAndRepeats) {
  auto values = command::parseCSVValues("ssh, vnc,,ssh");
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::vector<std::string>{"ssh", "vnc", "ssh"}));
  // Trimming covers Unicode spaces too: here the ideographic space U+3000 and the no-break space
  // U+00A0.
  EXPECT_EQ(*command::parseCSVValues("\u3000rdp\u00a0"), std::vector<std::string>{"rdp"});
  // Blank entries are dropped silently as long as one value remains. A list with nothing left is
  // an error, not an empty result.
  for (const char* blank : {"", ",", " , ,", "\t"}) {
    auto none = command::parseCSVValues(blank);
    ASSERT_FALSE(none) << blank;
    EXPECT_EQ(none.error().text, "参数不能为空");
  }
}

TEST(ParseResourceEnv, SplitsAtTheFirstEqualsSign) {
  // The name is trimmed and the value is everything after the first "=", so "B=x=y" gives "x=y"
  // and "C=" gives a valid empty value. The repeated name A is kept as a separate entry, not
  // merged.
  auto env = command::parseResourceEnv({" A =1", "B=x=y", "C=", "A=2"});
  ASSERT_TRUE(env);
  ASSERT_EQ(env->size(), 4u);
  EXPECT_EQ((*env)[0].Name, "A");
  EXPECT_EQ((*env)[0].Value, "1");
  EXPECT_EQ((*env)[1].Value, "x=y");
  EXPECT_EQ((*env)[2].Value, "");
  EXPECT_EQ((*env)[3].Name, "A");
  // No entries at all is fine here, unlike in parseCSVValues.
  EXPECT_TRUE(command::parseResourceEnv({})->empty());
  // One bad entry refuses the whole list, even behind a good one. A name that is blank after
  // trimming counts as missing.
  for (const char* bad : {"=x", " =x", "NOEQUALS", ""}) {
    auto refused = command::parseResourceEnv({"OK=1", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text, "env 格式错误，应为 KEY=VALUE");
  }
}

TEST(ParseFloatField, ReadsTrimmedDecimalTexts) {
  // Blank text means zero, not an error. containsFlavor below relies on the same reading when a
  // family leaves its GPU count empty.
  EXPECT_EQ(*service::parseFloatField(""), 0);
  EXPECT_EQ(*service::parseFloatField("  "), 0);
  EXPECT_EQ(*service::parseFloatField(" 0.5 "), 0.5);
  EXPECT_EQ(*service::parseFloatField("+2"), 2);
  EXPECT_EQ(*service::parseFloatField("-1e3"), -1000);
  // Too small to represent is zero, as Go's ParseFloat reads it.
  EXPECT_EQ(*service::parseFloatField("1e-400"), 0);
  EXPECT_EQ(*service::parseFloatField("-1e-400"), 0);
  // Overflow is an error although underflow is read as zero. One leading sign is allowed, and the
  // whole trimmed text must be a single number.
  for (const char* bad : {"abc", "1.5x", "+-1", "++1", "+", "1e999", "0.5 0.5"}) {
    EXPECT_FALSE(service::parseFloatField(bad)) << bad;
  }
  EXPECT_EQ(service::parseFloatField("1e999").error().text, "strconv.ParseFloat: parsing \"1e999\": value out of range");
}

TEST(ContainsFlavor, ComparesCountsWithinToleranceAndMemoriesExactly) {
  // The family with the unreadable count stands first on purpose: it has to be passed over without
  // ending the search, or the two behind it would never match.
  const std::vector<ImageFamily> families = {
      {"broken", "abc", 1024, "", 0},
      {"half", "0.5", 1024, "", 0},
      {"gpu", "8", 16384, "1.5", 8192},
  };
  struct Case {
    api::ResourceFlavorInfo flavor;
    bool matches;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Counts may differ by a tiny amount: 0.4999991 is 0.0000009 away from 0.5 and matches, while a
  // GPU count of 0.000002 against zero does not. Memories are whole numbers and must be equal, so
  // 1025 fails against 1024. NaN must fail too, although every ordering comparison with it is
  // false, which a check written only as "difference too large" would let through.
  const std::vector<Case> cases = {
      {{0.5, 1024, 0, 0}, true},    {{0.5000001, 1024, 0, 0}, true}, {{0.4999991, 1024, 0, 0}, true},
      {{0.502, 1024, 0, 0}, false}, {{0.5, 1025, 0, 0}, false},      {{0.5, 1024, 0.000002, 0}, false},
      {{0.5, 1024, 0, 1}, false},   {{8, 16384, 1.5, 8192}, true},   {{8, 16384, 1.5, 8191}, false},
      {{nan, 1024, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::containsFlavor(families, c.flavor), c.matches)
        << c.flavor.CPU << " " << c.flavor.Memory << " " << c.flavor.GPUCore << " " << c.flavor.GPUMemory;
  }
  // An unreadable GPU count rules the family out even when the flavor asks for no GPU and
  // everything else fits.
  EXPECT_FALSE(service::containsFlavor({{"bad-gpu", "0.5", 1024, "x", 0}}, {0.5, 1024, 0, 0}));
  // Without families nothing matches, not even a flavor of all zeros.
  EXPECT_FALSE(service::containsFlavor({}, {0, 0, 0, 0}));
}

TEST(NormalizeLabels, TrimsAndDropsRepeatsInFirstSeenOrder) {
  // Trimming comes before the comparison, so " b" and "b " are one label, kept at the place where
  // it was first seen.
  auto labels = service::normalizeLabels({" b", "a", "b ", "a"});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::string>{"b", "a"}));
  // Stricter than parseCSVValues: a blank label refuses the whole list instead of being dropped,
  // and an empty list is refused as well.
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"a", " "}, {"", "a"}}) {
    auto refused = service::normalizeLabels(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "label 不能为空");
  }
}

TEST(MatchResourceLabel, NeedsExactlyOneOption) {
  // "dup" stands in two groups and "same" twice within one. Both have to be reported as ambiguous,
  // as picking the first hit would silently choose a resource.
  const service::ResourceLabelOptions options = {
      {"K1", {{"A", "a"}, {"dup", "1"}, {"same", "x"}, {"same", "y"}}},
      {"K2", {{"B", "b"}, {"dup", "2"}}},
      {"K3", {}},
  };
  auto a = service::matchResourceLabel(options, "A");
  ASSERT_TRUE(a);
  // The result pairs the group's key with the option's name, not with its identifier.
  EXPECT_EQ(*a, (std::pair<std::string, std::string>{"K1", "A"}));
  EXPECT_EQ(*service::matchResourceLabel(options, "B"), (std::pair<std::string, std::string>{"K2", "B"}));
  // Only option names are searched: neither the identifier "a" nor the group key "K1" finds
  // anything, and the case of "A" matters.
  EXPECT_EQ(service::matchResourceLabel(options, "a").error().text, R"(未找到资源标签 "a")");
  EXPECT_EQ(service::matchResourceLabel(options, "K1").error().text, R"(未找到资源标签 "K1")");
  EXPECT_EQ(service::matchResourceLabel(options, "dup").error().text,
            R"(资源标签 "dup" 存在歧义，无法自动确定 selector 分组)");
  EXPECT_EQ(service::matchResourceLabel(options, "same").error().text,
            R"(资源标签 "same" 存在歧义，无法自动确定 selector 分组)");
}

TEST(Decoders, AreStrictOnTypesAndLenientOnPresence) {
  // A null image or an empty object still yields an entry with default values, so positions are
  // kept, and a null tag becomes an empty string. Of conn_config only the keys count: the repeated
  // "ssh" is listed once, at its first place, and "vnc" stays although its value is null.
  auto images = service::decodeImageList(
      R"({"images":[null,{"NAME":"u","tags":["1",null],"conn_config":{"ssh":1,"vnc":null,"ssh":2}},{}],"total":3})");
  ASSERT_TRUE(images) << images.error().text;
  ASSERT_EQ(images->size(), 3u);
  EXPECT_EQ((*images)[1].Name, "u");
  EXPECT_EQ((*images)[1].Tags, (std::vector<std::string>{"1", ""}));
  EXPECT_EQ((*images)[1].ConnectionKeys, (std::vector<std::string>{"ssh", "vnc"}));
  // JSON null is an empty list, but empty input is a syntax error.
  EXPECT_TRUE(service::decodeImageList("null")->empty());
  EXPECT_EQ(service::decodeImageList("").error().text, "unexpected end of JSON input");
  EXPECT_EQ(service::decodeImageList(R"({"images":[{"conn_config":[]}]})").error().text,
            "json: cannot unmarshal array into Go struct field .images.conn_config of type map[string]interface {}");
  EXPECT_EQ(service::decodeImageList(R"({"images":[3]})").error().text,
            "json: cannot unmarshal number into Go struct field .images of type service.catalogueImage");

  // The cpu count is text while the memories are whole numbers, so 1.5 is refused further down.
  // Members left out, such as gpu_core, are no error.
  auto families = service::decodeImageFamilies(R"({"images_families":[{"cpu":"1","memory":2,"gpu_memory":3}]})");
  ASSERT_TRUE(families);
  EXPECT_EQ((*families)[0].CPU, "1");
  EXPECT_EQ((*families)[0].GPUMemory, 3);
  EXPECT_EQ(service::decodeImageFamilies(R"({"images_families":[{"memory":1.5}]})").error().text,
            "json: cannot unmarshal number into Go struct field .images_families.memory of type int64");
  EXPECT_EQ(service::decodeImageFamilies(R"({"images_families":{}})").error().text,
            "json: cannot unmarshal object into Go struct field .images_families of type []service.imageFamily");

  auto labels = service::decodeResourceLabels(R"({"k":[{"name":"a","identifier":"i"}],"empty":null})");
  ASSERT_TRUE(labels);
  // The group whose value is null still counts as a group.
  EXPECT_EQ(labels->size(), 2u);
  EXPECT_EQ(labels->at("k").at(0).Identifier, "i");
  EXPECT_EQ(service::decodeResourceLabels(R"({"k":"a"})").error().text,
            "json: cannot unmarshal string into Go value of type []service.resourceLabelOption");
}

TEST(ResourceCreateRequest, SerialisesEveryMemberInOrder) {
  api::ResourceCreateRequest request;
  request.Name = "n";
  request.Description = " \t";
  request.UseType = " ";
  // At 1e21 the JSON number changes to exponent form, written "1e+21" with the sign.
  request.FlavorInfo.CPU = 1e21;
  auto filled = request.withDefaults();
  // A blank description takes the name and a blank use type becomes "nothing". Lists without
  // entries are written as [] and not as null, and no member is left out for being empty.
  EXPECT_EQ(json::marshal(filled.toJson()),
            R"({"identifier":"","name":"n","description":"n","image_name":"","image_tag":"","connections":[],)"
            R"("flavor_info":{"cpu":1e+21,"memory":0,"gpu_core":0,"gpu_memory":0},)"
            R"("config":{"hostname":"","is_open_hostname":0,"is_allow_public_ip":0},)"
            R"("cmd":"","env":[],"use_type":"nothing"})");
  // The caller's record is left as it was.
  EXPECT_EQ(request.Description, " \t");
  // Blankness is judged on the trimmed text, but a value that is not blank is kept with its
  // spaces.
  request.Description = " kept ";
  request.UseType = "exam";
  EXPECT_EQ(request.withDefaults().Description, " kept ");
  EXPECT_EQ(request.withDefaults().UseType, "exam");
}

}  // namespace
}  // namespace vantorel
