/*
 * Builds the manual page by filling a manpage::Page and rendering it. Synopsis and options come
 * from the same flag table as the help text, so a flag added there shows up in both. The tools,
 * environment, exit status and example sections are fixed roff text that has to be kept in step
 * with the server by hand.
 */
#include "mcp/manual.hpp"

#include "mcp/options.hpp"
#include "support/manpage.hpp"

namespace vantorel::mcp {
namespace {

// A raw string, so roff escapes such as \fB and \- reach the page unchanged. The exit statuses
// listed here are the values main() returns: 0 at the end of input and 2 from usageError().
constexpr std::string_view kSections = R"ROFF(.SH TOOLS
Every leaf command of \fBvantorel\-cli\fR but \fBauth login\fR and
\fBauth logout\fR is one tool, named by its command path joined with
\fB_\fR (\fBcourse_get\fR, \fBresource_course_create\fR); its input
schema holds the command's arguments and flags. A call runs
\fBvantorel\-cli\fR as a child process with an argument vector (never a
shell), within the time limit, and returns its JSON output; the command's
error line becomes a tool error. Local files are read only below an
\fB\-\-allow\-dir\fR directory or a root the client offers, never from
the credentials directory; a command ends when the server ends.
.SH ENVIRONMENT
The child inherits the server's environment: \fBVANTOREL_JWT_TOKEN\fR,
\fBVANTOREL_TENANT_UUID\fR, \fBVANTOREL_BASE_URL\fR and the credentials
file written by \fBvantorel\-cli auth login\fR give the credentials, as
described in \fBvantorel\-cli\fR(1).
.SH "EXIT STATUS"
.TP
.B 0
Standard input ended, or \fB\-\-help\fR or \fB\-\-version\fR.
.TP
.B 2
An unknown argument, or an option without a valid value.
.SH EXAMPLES
An assistant's \fBmcpServers\fR entry:
.PP
.nf
{"vantorel": {"command": "/usr/bin/vantorel\-mcp", "args": ["\-\-read\-only"]}}
.fi
.SH "SEE ALSO"
.BR vantorel\-cli (1),
.BR vantorel\-sandbox (1)
)ROFF";

}  // namespace

std::string manualPage(std::string_view date) {
  manpage::Page page;
  page.name = "vantorel-mcp";
  page.summary = "the commands of vantorel-cli as tools for AI assistants (MCP)";
  page.version = VANTOREL_VERSION;
  page.date = std::string(date);
  page.description = {
      std::string(kDescription),
      "The server speaks the Model Context Protocol (JSON-RPC, one message a line) on standard input and output, "
      "in both protocol generations; nothing else is written to standard output. Start-up only builds the tool "
      "list: nothing is read from the network or the credentials file until a tool is called.",
  };
  // The table holds string views, so each field is copied into the page's own strings.
  for (const auto& flag : kCommandLineFlags) {
    page.options.push_back(manpage::Option{.names = {std::string(flag.name)},
                                           .value = std::string(flag.value),
                                           .usage = std::string(flag.usage),
                                           .defaultValue = std::string(flag.defaultValue)});
    // One bracketed group for each flag: "--timeout" with "SECONDS" gives [--timeout SECONDS], and
    // a switch with an empty value gives [--read-only]. Each group brings its own trailing space
    // as separator.
    page.synopsis += "[" + manpage::bold(flag.name) +
                     (flag.value.empty() ? "" : " " + manpage::italic(flag.value)) + "] ";
  }
  // These two are not in the flag table, so they are added by hand, after the loop, and do not
  // appear in the synopsis.
  page.options.push_back({.names = {"--help", "-h"}, .usage = "print the usage and exit"});
  page.options.push_back({.names = {"--version"}, .usage = "print the version and exit"});
  page.sections = std::string(kSections);
  return manpage::render(page);
}

}  // namespace vantorel::mcp
