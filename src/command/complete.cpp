/*
 * Works out what a shell can offer for the word being typed, and holds the scripts that ask for
 * it. `completions` splits the words into the typed one and those before it, finds the command
 * these select, and picks one source: a flag's value, the flag names, a built-in's argument
 * choices or the child commands. The order of its tests matters, since the first that applies
 * decides the answer. Listed candidates pass through `Candidates`, which drops what does not start
 * with the typed word. The scripts read the directive from the last line, so it must stay last.
 */
#include "command/complete.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "command/builtin.hpp"
#include "command/reference.hpp"

namespace vantorel::command {
namespace {

/// What the parser itself adds to every command.
const FlagSpec& helpFlag() {
  // A function-local static lives until the program ends, so flagCompletions can keep its address
  // in a list next to the tree's flags.
  static const FlagSpec flag{.name = "help", .type = FlagType::Bool, .usage = "Print this help message and exit",
                             .aliases = {"-h"}};
  return flag;
}

const FlagSpec& versionFlag() {
  static const FlagSpec flag{.name = "version", .type = FlagType::Bool,
                             .usage = "Display program version information and exit"};
  return flag;
}

/// Completion output is line-based: keep each description on its line.
std::string oneLine(std::string text) {
  // A tab has to go as well, because it separates a value from its description.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  return text;
}

class Candidates {
 public:
  explicit Candidates(std::string_view typed) : typed_(typed) {}

  // The prefix counts in the match: with "--type=1" typed, prefix "--type=" and value "1" make a
  // word that is kept, while value "0" is dropped. An empty typed word keeps everything. `value`
  // is written as it stands, so it must hold no tab or newline.
  void add(std::string_view prefix, const std::string& value, const std::string& description = {}) {
    std::string word = std::string(prefix) + value;
    if (!word.starts_with(typed_)) return;
    text_ += word;
    if (!description.empty()) text_ += "\t" + oneLine(description);
    text_ += '\n';
  }
  std::string none() const { return text_ + ":none\n"; }
  // Static because no candidate is collected: the shell finds the files, and `prefix` tells the
  // script what to cut off the typed word first.
  static std::string files(std::string_view prefix) {
    return prefix.empty() ? ":file\n" : fmt::format(":file\t{}\n", prefix);
  }

 private:
  // A view, so the typed text must outlive this object; `completions` holds it in a local string
  // for the whole call.
  std::string_view typed_;
  std::string text_;
};

/// Candidates for the value of `flag`, typed as `typed` after `prefix`
/// ("--flag=" when written in one word, else empty).
std::string valueCompletions(const FlagSpec& flag, std::string_view prefix, std::string_view typed) {
  // `prefix` must be the beginning of `typed`, as substr throws when it is longer. One caller
  // passes an empty prefix, the other cuts it from `typed`: "--file=@no" with "--file=" leaves
  // "@no".
  const std::string value(typed.substr(prefix.size()));
  if (!flag.choices.empty()) {
    Candidates out(typed);
    for (const auto& choice : flag.choices) out.add(prefix, choice);
    return out.none();
  }
  if (flag.valueKind == FlagValueKind::File) return Candidates::files(prefix);
  // Such a flag takes plain text too, so files are offered once the value starts with "@". The "@"
  // joins the prefix: for "--description=@no" the directive carries "--description=@" and the
  // shell completes "no".
  if (flag.valueKind == FlagValueKind::TextOrFile && value.starts_with('@')) {
    return Candidates::files(std::string(prefix) + "@");
  }
  return Candidates(typed).none();
}

bool takesValue(const FlagSpec* flag) { return flag != nullptr && flag->type != FlagType::Bool; }

// A lone "-" is not a flag word, but "--" is, and so is a negative number such as "-5".
bool isFlagWord(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool repeatable(const FlagSpec& flag) {
  return flag.type == FlagType::IntList || flag.type == FlagType::StringList;
}

/// Whether `flag` already appears among `words`.
bool given(const FlagSpec& flag, const std::vector<std::string>& words) {
  // The name is what stands before "=", so "--name=x" and "--name" both count; with no "=" find
  // gives npos and the whole word is kept.
  return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
    std::string_view name = word;
    name = name.substr(0, name.find('='));
    if (name == "--" + flag.name) return true;
    return std::find(flag.aliases.begin(), flag.aliases.end(), name) != flag.aliases.end();
  });
}

// `words` must leave out the word being typed; otherwise a flag typed in full would count as given
// and vanish from its own listing.
std::string flagCompletions(const std::vector<const CommandSpec*>& chain, const std::vector<std::string>& words,
                            std::string_view typed) {
  const CommandEntry entry = entryOf(chain);
  std::vector<const FlagSpec*> flags = entry.flags;
  flags.push_back(&helpFlag());
  // A chain of one is the root or a built-in's own declaration; --version joins the list there if
  // that command carries a version.
  if (chain.size() == 1 && !chain.front()->version.empty()) flags.push_back(&versionFlag());
  Candidates out(typed);
  for (const FlagSpec* flag : flags) {
    if (!repeatable(*flag) && given(*flag, words)) continue;
    out.add("", "--" + flag->name, flag->usage);
    // Short aliases only once a dash is all that is typed, so a listing of
    // long names stays one entry per flag.
    for (const auto& alias : flag->aliases) {
      if (alias.size() > 2 || typed == "-" || typed == alias) out.add("", alias, flag->usage);
    }
  }
  return out.none();
}

std::string commandCompletions(const CommandSpec& def, std::string_view typed, bool withBuiltins) {
  Candidates out(typed);
  for (const auto& child : def.children) {
    out.add("", child.name, child.usage);
    // With nothing typed, aliases would list the same command twice; once a letter is there, they
    // can match where the name does not.
    if (!typed.empty()) {
      for (const auto& alias : child.aliases) out.add("", alias, child.usage);
    }
  }
  if (withBuiltins) {
    for (const auto& builtin : builtinCommands()) out.add("", builtin.declaration.name, builtin.declaration.usage);
  }
  return out.none();
}

/// The choices of a built-in's first argument, while no argument is given.
std::string argumentCompletions(const BuiltinCommand& builtin, const std::vector<std::string>& args,
                                std::string_view typed) {
  Candidates out(typed);
  // all_of is true for an empty list, so the choices show right after the built-in's name. One
  // word that is not a flag counts as the first argument, and from then on there are no
  // candidates.
  if (std::all_of(args.begin(), args.end(), [](const std::string& word) { return isFlagWord(word); })) {
    for (const auto& choice : builtin.argumentChoices) out.add("", choice);
  }
  return out.none();
}

}  // namespace

std::string completions(const CommandSpec& root, const std::vector<std::string>& words) {
  // The empty case is kept apart because end() - 1 is not valid on an empty vector; it acts as an
  // empty typed word with nothing before it.
  const std::string typed = words.empty() ? std::string{} : words.back();
  const std::vector<std::string> before = words.empty() ? words : std::vector(words.begin(), words.end() - 1);

  // "help" takes command names only, the built-ins' among them.
  if (!before.empty() && before.front() == "help") {
    // The chain includes the root, so it is as long as `before` when each word after "help" named
    // a command: for "help course" that is root and course against two words. Another length means
    // some word did not, and nothing is offered.
    const auto chain = selectCommands(root, std::vector(before.begin() + 1, before.end()));
    if (chain.size() != before.size()) return Candidates(typed).none();
    return commandCompletions(*chain.back(), typed, chain.size() == 1);
  }
  // After another built-in's name, its own flags (not the tree's global
  // ones) and its arguments.
  const BuiltinCommand* builtin = before.empty() ? nullptr : findBuiltin(before.front());
  // A built-in becomes a chain of its own declaration, so the flag lookups below see its flags and
  // the root's stay out.
  const auto chain = builtin != nullptr ? std::vector<const CommandSpec*>{&builtin->declaration} : selectCommands(root, before);
  // After "--" a word is an argument even if it starts with a dash, so the flag branches are
  // skipped.
  const bool positionalOnly = std::find(before.begin(), before.end(), "--") != before.end();
  if (!positionalOnly) {
    // The previous word is a flag waiting for its value, unless it is itself
    // the value of the flag before it.
    if (!before.empty() && isFlagWord(before.back()) && before.back().find('=') == std::string::npos) {
      const FlagSpec* flag = findFlagOn(chain, before.back());
      // In "--name --type" the second word is the text given to --name, so it does not wait for a
      // value of its own. A "=" in the earlier word means its value is already there.
      const bool isValue = before.size() > 1 && isFlagWord(before[before.size() - 2]) &&
                           before[before.size() - 2].find('=') == std::string::npos &&
                           takesValue(findFlagOn(chain, before[before.size() - 2]));
      if (takesValue(flag) && !isValue) return valueCompletions(*flag, "", typed);
    }
    // Here the value is part of the typed word: "--type=1" gives the name "--type" and, one
    // character longer, the prefix "--type=". A Bool or unknown flag gets no candidates.
    if (typed.starts_with("--") && typed.find('=') != std::string::npos) {
      const std::string name = typed.substr(0, typed.find('='));
      const FlagSpec* flag = findFlagOn(chain, name);
      if (!takesValue(flag)) return Candidates(typed).none();
      return valueCompletions(*flag, typed.substr(0, name.size() + 1), typed);
    }
    if (typed.starts_with('-')) return flagCompletions(chain, before, typed);
  }
  if (builtin != nullptr) return argumentCompletions(*builtin, std::vector(before.begin() + 1, before.end()), typed);
  if (chain.back()->children.empty()) return Candidates(typed).none();
  return commandCompletions(*chain.back(), typed, chain.size() == 1);
}

namespace {

// Each script passes the words typed so far to "__complete" and turns its
// answer into the shell's candidates; everything else is decided there.

constexpr std::string_view bashScript = R"SH(# bash completion for vantorel-cli
# Splits $1 (the line up to the cursor) into the words the command would be
# given, quotes and backslashes removed, into _vantorel_cli_words; the last
# one, as typed, goes into _vantorel_cli_raw, and the quote still open at
# its end (if any) into _vantorel_cli_quote.
_vantorel_cli_split() {
    local line=$1 word="" quote="" c i start=-1
    _vantorel_cli_words=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $quote == "'" ]]; then
            [[ $c == "'" ]] && quote="" || word+=$c
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=""
            elif [[ $c == '\' && ${line:i+1:1} == [\"\\\$\`] ]]; then
                word+=${line:i+1:1}
                ((i++))
            else
                word+=$c
            fi
        elif [[ $c == [[:space:]] ]]; then
            ((start >= 0)) && _vantorel_cli_words+=("$word")
            word="" start=-1
        else
            ((start < 0)) && start=$i
            if [[ $c == '\' ]]; then
                ((i++))
                word+=${line:i:1}
            elif [[ $c == [\'\"] ]]; then
                quote=$c
            else
                word+=$c
            fi
        fi
    done
    _vantorel_cli_words+=("$word")
    _vantorel_cli_raw=""
    ((start >= 0)) && _vantorel_cli_raw=${line:start}
    _vantorel_cli_quote=$quote
}

# $1 quoted for the shell, inside the quote $2 ("", "'" or '"').
_vantorel_cli_escape() {
    local name=$1
    case $2 in
    "'") REPLY=${name//\'/\'\\\'\'} ;;
    '"')
        name=${name//\\/\\\\}
        name=${name//\"/\\\"}
        name=${name//\$/\\\$}
        REPLY=${name//\`/\\\`}
        ;;
    *) printf -v REPLY '%q' "$name" ;;
    esac
}

_vantorel_cli() {
    # The words come from the line itself: COMP_WORDS would split
    # "--flag=value" apart at bash's word-break characters and keeps quotes.
    _vantorel_cli_split "${COMP_LINE:0:COMP_POINT}"
    local -a words=("${_vantorel_cli_words[@]}")
    local typed=${words[-1]} raw=$_vantorel_cli_raw quote=$_vantorel_cli_quote
    # $2 is what readline replaces, as typed: after a "=" only what follows,
    # inside an open quote only what follows the quote. What it leaves in
    # front ("--file=") is taken off every candidate.
    local keep=""
    if ((${#2} < ${#raw})); then
        _vantorel_cli_split "${raw:0:${#raw}-${#2}}"
        keep=${_vantorel_cli_words[0]}
    fi
    local out
    out=$("${words[0]}" __complete "${words[@]:1}" 2>/dev/null) || return
    local -a lines
    mapfile -t lines <<<"$out"
    local directive=${lines[-1]}
    unset 'lines[-1]'
    COMPREPLY=()
    if [[ $directive == :file* ]]; then
        local prefix=${directive#:file}
        prefix=${prefix#$'\t'}
        local name
        while IFS= read -r name; do
            if [[ $prefix != "$keep" ]]; then
                # Readline would quote the "@" too and cannot tell that
                # "@dir" is a directory, so such names are finished here.
                local suffix=$quote
                [[ -d $name ]] && suffix=/
                _vantorel_cli_escape "$name" "$quote"
                name=$REPLY$suffix
            fi
            COMPREPLY+=("${prefix}${name}")
        done < <(compgen -f -- "${typed#"$prefix"}")
        if [[ $prefix == "$keep" ]]; then
            # Plain file names: readline quotes them and marks directories
            # as it does in its own file completion.
            compopt -o filenames 2>/dev/null
        else
            compopt -o noquote 2>/dev/null
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
        fi
    else
        local entry
        for entry in "${lines[@]}"; do
            COMPREPLY+=("${entry%%$'\t'*}")
        done
    fi
    local i
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${COMPREPLY[i]#"$keep"}
    done
}
complete -F _vantorel_cli vantorel-cli
)SH";

// Colons inside a value are escaped because _describe splits value and description at the first
// plain colon; the tab of the answer becomes that colon. For files, compset moves the prefix out
// of the word so that _files completes the rest. The closing test lets the script work both
// autoloaded and sourced.
constexpr std::string_view zshScript = R"SH(#compdef vantorel-cli
# zsh completion for vantorel-cli
_vantorel-cli() {
    local out directive prefix line value description
    local -a lines candidates
    # The words as the command will get them, quotes and backslashes
    # removed; the one being typed only up to the cursor.
    out=$("${words[1]}" __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]}
    lines=("${(@)lines[1,-2]}")
    if [[ $directive == :file* ]]; then
        prefix=${directive#:file}
        prefix=${prefix#$'\t'}
        [[ -n $prefix ]] && compset -P "${(b)prefix}"
        _files
        return
    fi
    for line in "${lines[@]}"; do
        value=${line%%$'\t'*}
        value=${value//:/\\:}
        if [[ $line == *$'\t'* ]]; then
            description=${line#*$'\t'}
            candidates+=("${value}:${description}")
        else
            candidates+=("${value}")
        fi
    done
    _describe -t values vantorel-cli candidates
}
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    _vantorel-cli "$@"
else
    compdef _vantorel-cli vantorel-cli
fi
)SH";

// Fish itself reads a tab as the start of a description, so candidate lines pass through
// unchanged. For files the typed word is cut after the prefix: "--file=" has 7 characters, so the
// path starts at position 8, and the prefix is printed back in front of each name. Quoting
// "$typed" passes an empty word on as an argument, which tells `completions` that a new word has
// begun.
constexpr std::string_view fishScript = R"SH(# fish completion for vantorel-cli
function __vantorel_cli_complete
    set -l tokens (commandline -opc)
    # The token as the command will get it: quotes and backslashes removed.
    set -l typed (commandline -ct | string unescape)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$typed" 2>/dev/null)
    or return
    set -l directive $out[-1]
    set -e out[-1]
    if string match -q -- ':file*' $directive
        set -l prefix (string replace -r '^:file\t?' '' -- $directive)
        set -l start (math (string length -- "$prefix") + 1)
        for name in (__fish_complete_path (string sub -s $start -- "$typed"))
            printf '%s%s\n' $prefix $name
        end
        return
    end
    for line in $out
        printf '%s\n' $line
    end
end
complete -c vantorel-cli -f -a '(__vantorel_cli_complete)'
)SH";

}  // namespace

// Names are compared exactly, so "Bash" is refused. The accepted names match completionShells(); a
// new shell needs an entry there and a branch here.
Result<std::string> completionScript(std::string_view shell) {
  if (shell == "bash") return std::string(bashScript);
  if (shell == "zsh") return std::string(zshScript);
  if (shell == "fish") return std::string(fishScript);
  return fail(fmt::format("unsupported shell \"{}\": use bash, zsh or fish", shell));
}

}  // namespace vantorel::command
