// Pure parts of the sandbox: route selection, form decoding, fault paths.
#include <gtest/gtest.h>

#include "sandbox/admin_state.hpp"
#include "sandbox/form.hpp"
#include "support/percent.hpp"
#include "sandbox/router.hpp"

namespace vantorel::sandbox {
namespace {

// The routing test only looks at which row was chosen and never calls the handler, so one
// do-nothing handler serves every row.
const Handler kNothing = [](Ctx&) -> Out<nlohmann::json> { return nullptr; };

TEST(SandboxRouter, PicksTheMostLiteralRowAndTypedCaptures) {
  const std::string detail = "/api/tenant/{tenant}/course/{#course}/detail";
  const std::string tenant = "/api/tenant/v3/{tenant}/detail";
  const std::string base = "/api/tenant/v3/base/list";
  const std::string generic = "/api/tenant/{tenant}/{what}/list";
  const std::string courses = "/api/tenant/{tenant}/course/list";
  Router router;
  // The generic row is added before the two literal list rows it overlaps with.
  // /api/tenant/v3/base/list fits both generic and base, so picking base shows that literal
  // segments decide, not the order of adding.
  router.add({{"GET", detail, kNothing},
              {"GET", tenant, kNothing},
              {"GET", generic, kNothing},
              {"GET", base, kNothing},
              {"GET", courses, kNothing}});
  struct Case {
    std::string path;
    std::string pattern;  // empty: no match
  };
  // A {#name} segment takes whole numbers only: 42 and -3 pass, 4x does not, and the twenty-digit
  // value is too large for 64 bits. A trailing slash makes no difference to the match.
  const std::vector<Case> cases = {
      {"/api/tenant/u1/course/42/detail", detail},
      {"/api/tenant/u1/course/-3/detail", detail},
      {"/api/tenant/u1/course/4x/detail", ""},
      {"/api/tenant/u1/course/99999999999999999999/detail", ""},
      {"/api/tenant/v3/u1/detail", tenant},
      {"/api/tenant/v3/base/list", base},
      {"/api/tenant/u1/course/list", courses},
      {"/api/tenant/u1/chapter/list", generic},
      {"/api/tenant/u1/course/list/", courses},
      {"/api/tenant/u1/course", ""},
  };
  for (const auto& c : cases) {
    auto match = router.match("GET", c.path);
    if (c.pattern.empty()) {
      EXPECT_FALSE(match) << c.path;
      continue;
    }
    // Has to be an ASSERT, since the next line dereferences the match.
    ASSERT_TRUE(match) << c.path;
    EXPECT_EQ(match->route->pattern, c.pattern) << c.path;
  }
  auto hit = router.match("GET", "/api/tenant/u1/course/42/detail");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->captures.at("tenant"), "u1");
  // Even a numeric capture is handed over as text.
  EXPECT_EQ(hit->captures.at("course"), "42");
  // No row takes POST here, yet pathKnown() still reports the path, which keeps a wrong method
  // apart from an unknown path.
  EXPECT_FALSE(router.match("POST", "/api/tenant/u1/course/42/detail"));
  EXPECT_TRUE(router.pathKnown("/api/tenant/u1/course/42/detail"));
}

TEST(SandboxForm, DecodesLikeABrowserForm) {
  auto form = parseForm("name=a+b%20c&ids%5B0%5D=12&empty=&flag&name=second");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->at("name"), "a b c");  // the first of a repeated key
  // Keys are percent-decoded as well as values: %5B0%5D becomes [0].
  EXPECT_EQ(form->at("ids[0]"), "12");
  EXPECT_EQ(form->at("empty"), "");
  EXPECT_EQ(form->at("flag"), "");
  // An escape that is cut short or not hexadecimal rejects the whole form, not just its field.
  EXPECT_FALSE(parseForm("a=%2"));
  EXPECT_FALSE(parseForm("a=%zz"));
  // Plain percent decoding leaves a plus sign alone; only form decoding turns it into a space.
  EXPECT_EQ(vantorel::percent::decode("/a+b%2Fc"), "/a+b/c");
}

TEST(SandboxFaults, MatchOneSegmentPerStarAndRunOut) {
  EXPECT_TRUE(pathMatches("/api/tenant/*/course/*/detail", "/api/tenant/u/course/7/detail"));
  EXPECT_FALSE(pathMatches("/api/tenant/*/course/*/detail", "/api/tenant/u/course/7/8/detail"));
  EXPECT_FALSE(pathMatches("/api/*", "/api/a/b"));
  Faults faults;
  // The last number is how often the fault fires. The POST miss does not use it up, the two GETs
  // do, and /x/3 is refused although its path fits.
  faults.add({"GET", "/x/*", 503, "m", 0, 2});
  EXPECT_FALSE(faults.take("POST", "/x/1"));
  EXPECT_TRUE(faults.take("GET", "/x/1"));
  EXPECT_TRUE(faults.take("GET", "/x/2"));
  EXPECT_FALSE(faults.take("GET", "/x/3"));
}

}  // namespace
}  // namespace vantorel::sandbox
