// The roff writer shared by the three manual pages.
#include "support/manpage.hpp"

#include <gtest/gtest.h>

namespace vantorel::manpage {
namespace {

const char* gValue = nullptr;
const char* lookup(const char*) { return gValue; }

TEST(ManPage, SourceDateIsTakenOnlyFromAValidEpoch) {
  struct Case {
    const char* value;
    std::optional<std::string> date;
  };
  for (const auto& c : std::vector<Case>{{"1000000000", "2001-09-09"},
                                         {"0", "1970-01-01"},
                                         {"1797552000", "2026-12-18"},
                                         {nullptr, std::nullopt},
                                         {"", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"+5", std::nullopt},
                                         {"12a", std::nullopt},
                                         {" 12", std::nullopt},
                                         {"99999999999999999999999", std::nullopt}}) {
    gValue = c.value;
    EXPECT_EQ(sourceDate(lookup), c.date) << (c.value ? c.value : "(unset)");
  }
}

TEST(ManPage, TextIsEscapedForRoff) {
  EXPECT_EQ(escape("--page-size"), "\\-\\-page\\-size");
  EXPECT_EQ(escape("a\\b"), "a\\eb");
  EXPECT_EQ(escape(".starts like a request"), "\\&.starts like a request");
  EXPECT_EQ(escape("'quoted"), "\\&'quoted");
  EXPECT_EQ(escape("two\nlines"), "two lines");
  // Break points after wide characters and commas, not at the end.
  EXPECT_EQ(escape("课程,x"), "课\\:程\\:,\\:x");
  EXPECT_EQ(escape("课程", false), "课程");
}

TEST(ManPage, PageHasTitleOptionsAndSections) {
  Page page{.name = "tool-x",
            .summary = "does x",
            .version = "1.2.3",
            .date = "2001-09-09",
            .synopsis = "[\\fIoptions\\fR]",
            .description = {"First.", "Second."},
            .options = {{.names = {"--listen"}, .value = "HOST:PORT", .usage = "where", .defaultValue = "127.0.0.1:0"},
                        {.names = {"--token"}, .value = "TOKEN", .usage = "who", .required = true},
                        {.names = {"--help", "-h"}, .usage = "help"}},
            .sections = ".SH \"SEE ALSO\"\nx\n"};
  EXPECT_EQ(render(page),
            ".TH TOOL\\-X 1 \"2001-09-09\" \"tool\\-x 1.2.3\" \"User Commands\"\n"
            ".ad l\n.nh\n"
            ".SH NAME\ntool\\-x \\- does x\n"
            ".SH SYNOPSIS\n\\fBtool\\-x\\fR [\\fIoptions\\fR]\n"
            ".SH DESCRIPTION\nFirst.\n.PP\nSecond.\n"
            ".SH OPTIONS\n"
            ".TP\n\\fB\\-\\-listen\\fR \\fIHOST:PORT\\fR\nwhere [default: 127.0.0.1:0]\n"
            ".TP\n\\fB\\-\\-token\\fR \\fITOKEN\\fR\nwho [required]\n"
            ".TP\n\\fB\\-\\-help\\fR, \\fB\\-h\\fR\nhelp\n"
            ".SH \"SEE ALSO\"\nx\n");
}

}  // namespace
}  // namespace vantorel::manpage
