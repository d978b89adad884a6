/*
 * Writes the manual page as one roff string: the title and opening sections, the global flags, a
 * subsection for each command, then fixed sections. manualPage walks the entries of the tree, the
 * first of which stands for the root itself; commandSection renders one entry and calls flagItem
 * for its flags. Text from the records goes through the manpage helpers, because roff would read a
 * raw backslash or a leading dot as formatting. Each piece ends in a newline, so that the next
 * macro starts a line, the only place where roff recognises it.
 */
#include "command/manual.hpp"

#include <fmt/format.h>

#include "command/builtin.hpp"
#include "command/reference.hpp"
#include "support/manpage.hpp"

namespace vantorel::command {
namespace {

// Shorthand for the escaper. Breaking is on for running text and is switched off for the NAME line
// in manualPage.
std::string roff(std::string_view text, bool breakable = true) { return manpage::escape(text, breakable); }
using manpage::bold;
using manpage::italic;

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  // The separator depends on whether anything has been written yet, not on the position:
  // {"course", "get"} with a space gives "course get", while {"", "a"} with ", " gives "a", as a
  // leading empty word leaves no trace.
  for (const auto& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
  return out;
}

// One .TP item. That macro takes the next input line as the tag and the text after it as the
// indented body, so name, aliases and value must stay on a single line. An optional flag "page"
// with default "1" ends its body in " [default: 1]".
std::string flagItem(const FlagSpec& flag) {
  std::string head = bold("--" + flag.name);
  // Aliases are printed as stored, without the "--" that is put before the name, so any dashes
  // have to be part of the alias.
  for (const auto& alias : flag.aliases) head += ", " + bold(alias);
  if (const std::string value = valueName(flag); !value.empty()) head += " " + italic(value);
  std::string body = roff(flag.usage);
  std::vector<std::string> notes;
  if (flag.required) notes.push_back("required");
  // A required flag is always given by the user, so a default would tell nothing and is left out,
  // as is an empty one.
  if (!flag.required && !flag.defaultValue.empty()) notes.push_back("default: " + roff(flag.defaultValue));
  if (flag.type == FlagType::IntList || flag.type == FlagType::StringList) {
    notes.push_back(flag.splitCommas ? "repeatable, or comma-separated" : "repeatable");
  }
  if (!flag.choices.empty()) notes.push_back("one of " + roff(joined(flag.choices, ", ")));
  // The notes were escaped one by one where they hold record text, so the joined string must not
  // go through roff again: a second pass would print the escapes themselves.
  if (!notes.empty()) body += " [" + joined(notes, "; ") + "]";
  return ".TP\n" + head + "\n" + body + "\n";
}

/// A command of the tree, or with `builtin` one kept out of it (which has
/// no action, yet takes arguments).
std::string commandSection(const CommandSpec& root, const CommandEntry& entry, bool builtin = false) {
  const CommandSpec& def = *entry.def;
  const std::string path = root.name + " " + joined(entry.path, " ");
  std::string out = ".SS \"" + roff(path) + "\"\n" + roff(def.usage) + "\n";
  std::string synopsis = bold(path);
  // An entry that has no action and is not a builtin is a group: its synopsis asks for a further
  // command instead of flags and arguments. Flags of its own are still listed below.
  if (def.action || builtin) {
    if (entry.ownFlags > 0) synopsis += " [" + italic("flags") + "]";
    if (!def.argsUsage.empty()) synopsis += " " + italic(def.argsUsage);
  } else {
    synopsis += " " + italic("command");
  }
  out += ".PP\n" + synopsis + "\n";
  if (!def.aliases.empty()) out += ".PP\nAliases: " + bold(joined(def.aliases, ", ")) + ".\n";
  if (!def.children.empty()) {
    std::vector<std::string> names;
    for (const auto& child : def.children) names.push_back(child.name);
    out += ".PP\nCommands: " + roff(joined(names, ", ")) + ".\n";
  }
  if (entry.ownFlags > 0) {
    out += ".PP\nFlags:\n.RS\n";
    // Prints just the first ownFlags items, so an entry's own flags have to come first in
    // entry.flags. The .RS and .RE around the loop must stay paired, or the indentation would run
    // on into the next command.
    for (std::size_t i = 0; i < entry.ownFlags; ++i) out += flagItem(*entry.flags[i]);
    out += ".RE\n";
  }
  return out;
}

// Fixed sections: what the program reads from its surroundings and how it
// ends, which no command record carries.
constexpr std::string_view trailer = R"ROFF(.SH "SHELL COMPLETION"
.B vantorel\-cli completion
.I bash\fR|\fIzsh\fR|\fIfish
prints a completion script for that shell. Installed packages put the
scripts where the shells look for them; to load one by hand:
.PP
.RS
.nf
source <(vantorel\-cli completion bash)
vantorel\-cli completion zsh > "${fpath[1]}/_vantorel\-cli"
vantorel\-cli completion fish | source
.fi
.RE
.PP
The scripts complete commands, aliases, flags (the global flags included),
file names for flags that take a file or an \fB@\fIfile\fR value, and the
values of flags with a fixed set.
.SH ENVIRONMENT
.TP
.B VANTOREL_JWT_TOKEN
The JWT token, when neither the credentials file nor \fB\-\-jwt\-token\fR gives one.
.TP
.B VANTOREL_TENANT_UUID
The tenant UUID, when neither the credentials file nor \fB\-\-tenant\-uuid\fR gives one.
.TP
.B VANTOREL_BASE_URL
The platform origin requests go to, instead of the built-in default.
.TP
.B VANTOREL_DEBUG
A comma-separated list of areas; \fBapi\fR (or \fB1\fR, or \fBtrue\fR) traces
every request and answer (method, URL, headers, body, status, time) and
each WebSocket message on standard error as JSON lines, secrets replaced
by ***. Any other value changes nothing.
.TP
.B VANTOREL_NO_PROGRESS
Set to anything but empty or 0, uploads show no progress line on a
terminal.
.TP
.B XDG_CONFIG_HOME
The configuration directory holding the credentials file; \fI$HOME/.config\fR when unset.
.TP
.BR SSL_CERT_FILE ", " SSL_CERT_DIR
For a private CA: a file of PEM certificates, and a directory of
certificates named by their subject hash (as \fBopenssl rehash\fR names
them; several directories separated by colons), that server certificates
of HTTPS requests and secure WebSocket connections are checked against.
Unset or empty, the system's store is used (\fI/etc/ssl/certs\fR).
.TP
.BR HTTPS_PROXY ", " https_proxy
The proxy for \fBhttps://\fR and \fBwss://\fR addresses, reached through a
CONNECT tunnel.
.TP
.BR HTTP_PROXY ", " http_proxy
The proxy for \fBhttp://\fR and \fBws://\fR addresses.
.TP
.BR NO_PROXY ", " no_proxy
Addresses reached directly, comma-separated: \fB*\fR for all, a domain
name (which also matches its subdomains), \fB.\fIdomain\fR (its subdomains
only), an IP address or a CIDR block, each optionally with
\fB:\fIport\fR.
.PP
The proxy variables follow the rules of Go programs: the upper-case name
wins when both are set, an empty value counts as unset, and
\fBlocalhost\fR and loopback addresses are never proxied. A proxy is
written \fBhttp://\fR[\fIuser\fB:\fIpassword\fB@\fR]\fIhost\fR[\fB:\fIport\fR]
or \fIhost\fR[\fB:\fIport\fR] (port 80 when left out); only plain
\fBhttp://\fR proxies are supported, and the user and password are sent as
the proxy's Basic credentials.
.SH FILES
.TP
.I $XDG_CONFIG_HOME/vantorel/config.json
The credentials file written by \fBauth login\fR (mode 0600, in a directory
of mode 0700) and removed by \fBauth logout\fR: a JSON object with the
members \fBjwt_token\fR and \fBtenant_uuid\fR. Credentials are taken from
the environment, then this file, then the global flags, later sources
winning.
.SH "EXIT STATUS"
.TP
.B 0
The command succeeded; its result is one JSON document on standard output.
Help, \fB\-\-version\fR and the completion scripts are plain text.
.TP
.B 1
The command failed; standard error ends with one line
\fBlevel=error msg=\fR\fImessage\fR and standard output is empty.
.SH EXAMPLES
.nf
vantorel\-cli auth login \-\-jwt\-token "$TOKEN" \-\-tenant\-uuid "$TENANT"
vantorel\-cli course list \-\-page 1 \-\-page\-size 20
vantorel\-cli course get 42
vantorel\-cli course update 42 \-\-description @intro.md
vantorel\-cli help course publish
.fi
)ROFF";

}  // namespace

std::string manualPage(const CommandSpec& root, std::string_view date) {
  const auto entries = allEntries(root);
  // A reference into entries, which therefore has to stay alive and unchanged to the end. front()
  // counts on allEntries giving at least the root.
  const CommandEntry& top = entries.front();
  std::string out;
  out += manpage::titleLine(root.name, root.version, date);
  // Ragged right: justifying lines broken inside Chinese text would leave
  // troff no space to stretch. No hyphenation: flag names stay whole.
  out += ".ad l\n.nh\n";
  // Indexers such as mandb read this section as "name \- summary" to feed whatis and apropos, so
  // it has to keep that shape, on one line and free of font changes.
  out += ".SH NAME\n" + roff(root.name, false) + " \\- " + roff(root.usage, false) + "\n";
  out += ".SH SYNOPSIS\n" + bold(root.name) + " [" + italic("global flags") + "] " + italic("command") + " [" +
         italic("command") + "...] [" + italic("flags") + "] [" + italic("arguments") + "]\n";
  out += ".br\n" + bold(root.name) + " " + bold("help") + " [" + italic("command") + "...]\n";
  out += ".br\n" + bold(root.name) + " " + bold("--version") + "\n";
  out += ".SH DESCRIPTION\n" + roff(root.description) + "\n";
  out += ".PP\nEvery successful command prints one JSON document on standard output, "
         "{\"data\": ..., \"success\": true}; every failure prints one error line on standard error "
         "and exits with status 1.\n";
  // After C++ unescaping roff sees \-\-help. The escaped dashes come out as real minus signs,
  // which can be searched for and copied into a shell, where a bare "-" may be set as a hyphen.
  out += ".PP\n" + bold("help") + " " + italic("command") +
         " prints the same text as the command with \\fB\\-\\-help\\fR.\n";
  out += ".SH \"GLOBAL FLAGS\"\nThese flags are accepted by every command.\n";
  for (std::size_t i = 0; i < top.ownFlags; ++i) out += flagItem(*top.flags[i]);
  out += ".SH COMMANDS\n";
  // Starts at 1 because entry 0 is the root, whose flags were just printed as the global ones.
  for (std::size_t i = 1; i < entries.size(); ++i) out += commandSection(root, entries[i]);
  // Builtins are no children of the root, so their entry is made from the chain of root and
  // declaration. The final true gives them a synopsis with flags and arguments although their
  // record holds no action.
  for (const auto& builtin : builtinCommands()) out += commandSection(root, entryOf({&root, &builtin.declaration}), true);
  // Opens with its own .SH, which ends the last command's subsection.
  out += trailer;
  return out;
}

}  // namespace vantorel::command
