/*
 * Builds the manual page from the live option declarations, so the page and the command line
 * cannot drift apart. manualPage() declares the options on a parser that it never runs, copies
 * each one's names, help text and default into a page, appends the fixed sections, and passes the
 * whole to manpage::render(). No state outlives the call, and the date comes from the caller.
 */
#include "sandbox/manual.hpp"

#include "sandbox/options.hpp"
#include "support/manpage.hpp"

namespace vantorel::sandbox {
namespace {

using manpage::bold;
using manpage::italic;

// What no option carries: the ready line, the administration API, signals.
constexpr std::string_view kSections = R"ROFF(.SH OUTPUT
When ready, the sandbox prints exactly one line on standard output, its
base URL (\fBhttp://\fIHOST\fB:\fIPORT\fR, no trailing slash), and flushes
it; with port 0 this is how a caller learns the port. Logs (JSON lines) go
to standard error.
.SH "ADMINISTRATION API"
Requests under \fB/_sandbox/\fR need no token unless \fB\-\-admin\-token\fR
is given:
\fBPOST /_sandbox/reset\fR empties the state;
\fBGET\fR or \fBDELETE /_sandbox/requests\fR reads or clears the request log;
\fB/_sandbox/faults\fR adds, lists and removes fault rules;
\fB/_sandbox/jobs\fR sets how later jobs of a kind end and lists the jobs.
Without \fB\-\-admin\-token\fR, listen on loopback only: anyone who reaches
the port can use them.
.SH SIGNALS
SIGINT and SIGTERM stop the server; the status is then 0.
.SH "EXIT STATUS"
.TP
.B 0
Stopped by SIGINT or SIGTERM, or \fB\-\-help\fR or \fB\-\-version\fR.
.TP
.B 1
The state or the address could not be opened.
.TP
.B 2
An option is missing or has an invalid value.
.SH EXAMPLES
.nf
vantorel\-sandbox \-\-token T \-\-tenant\-uuid U \-\-data ./state
VANTOREL_BASE_URL=http://127.0.0.1:43125 vantorel\-cli \-\-jwt\-token T \-\-tenant\-uuid U course list
.fi
.SH "SEE ALSO"
.BR vantorel\-cli (1),
.BR vantorel\-mcp (1)
)ROFF";

}  // namespace

std::string manualPage(std::string_view date) {
  // Nothing is parsed into this object; it only gives the declarations something to bind to, and
  // has to live as long as `cli` does.
  Options options;
  CLI::App cli{kSummary};
  declareOptions(cli, options);

  manpage::Page page;
  page.name = "vantorel-sandbox";
  page.summary = "a local, stateful stand-in for the 岚桉课堂 platform";
  page.version = VANTOREL_VERSION;
  page.date = std::string(date);
  page.description = {
      "A local stand-in for the platform that vantorel-cli talks to: it answers the platform's REST endpoints, "
      "the region services, the image builder, the object store and the messaging service on one port, keeps its "
      "state in SQLite, and runs reviews, conversions, builds and detections as jobs whose outcome and timing a "
      "test can set. No container or virtual machine is ever started.",
      "Point vantorel-cli at it with VANTOREL_BASE_URL and the token and tenant UUID given here.",
  };
  for (const CLI::Option* option : cli.get_options()) {
    // Options that can be given by position are left out of the list.
    if (option->get_positional()) continue;
    manpage::Option item;
    // Long names go in first, so names.front() below is the long form wherever an option has one.
    for (const auto& name : option->get_lnames()) item.names.push_back("--" + name);
    for (const auto& name : option->get_snames()) item.names.push_back("-" + name);
    // A type size of 0 marks a flag, which takes no value and so shows none.
    if (option->get_type_size() != 0) item.value = option->get_type_name();
    item.usage = option->get_description();
    item.defaultValue = option->get_default_str();
    item.required = option->get_required();
    // Required options are spelled out in the synopsis in declaration order. This reads `item`, so
    // it has to come before the move below.
    if (item.required) page.synopsis += bold(item.names.front()) + " " + italic(item.value) + " ";
    page.options.push_back(std::move(item));
  }
  // Stands for the optional ones, after the required ones gathered in the loop.
  page.synopsis += "[" + italic("options") + "]";
  page.sections = std::string(kSections);
  return manpage::render(page);
}

}  // namespace vantorel::sandbox
