#pragma once
// Go-style command lines over CLI11: a long option may take one or two dashes
// (-workspace=/x, --workspace /x), a one-letter alias one dash (-n web), and a boolean is
// switched only with an explicit value (-k=false). CLI11 reads "-name" as a cluster of
// short flags, so the words are rewritten to CLI11's canonical form before it parses.
// Every entry here reports a refused command line as an Error: no CLI11 exception leaves it.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/number.h"
#include "common/strutil.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zorvane {

// How the words are read. The defaults suit a command set whose global options may follow
// the command word and whose unknown words CLI11 reports.
struct GoArgsRules {
  // The Go flag package's rules, applied per command as urfave/cli does: only the options of
  // the command in effect count (a global option goes before the command word); an undefined
  // option fails with Go's "flag provided but not defined: -x"; an option that takes a value
  // takes "=value" or the next word, whatever it holds; at a command without subcommands
  // "--" or the first positional word ends the options, and the words from there go to
  // GoWords::rest untouched ("[a,b]" would be a list to CLI11).
  bool go_flag = false;
  // Called on each subcommand the words enter, before its own words are read: a command set
  // may add a group's commands only when the group is used.
  std::function<void(CLI::App*)> enter;
};

struct GoWords {
  std::vector<std::string> words;  // CLI11's canonical form, for ParseCanonical
  std::vector<std::string> rest;   // GoArgsRules::go_flag: positional words of the last command
  CLI::App* command = nullptr;     // the command in effect after the words
};

// Rewrites args (without the program name) for parsing by app: every option word that names
// an option of the command in effect at that point ("-x", "-xx", "--xx", with or without
// "=value") becomes "--long[=value]" (or "-x" when the option has no long name); a parent's
// options count inside its subcommands. Unknown single-dash words longer than one letter
// become "--word" so that CLI11 reports them as one unknown option. Everything after "--" is
// left alone. Fails only under GoArgsRules::go_flag.
Result<GoWords> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& app,
                                const GoArgsRules& rules = {});

// What a command line that parsed asks for: the command, or CLI11's help or version flag,
// whose text the caller prints (app.help() / its version line).
enum class Parsed { Run, Help, Version };

// CLI11's parse of words already in canonical form (NormalizeGoArgs, SplitGoArgs); a refused
// command line is an Error holding CLI11's message.
Result<Parsed> ParseCanonical(CLI::App& app, const std::vector<std::string>& words);

// NormalizeGoArgs with the default rules, then ParseCanonical.
Result<Parsed> ParseGoArgs(CLI::App& app, const std::vector<std::string>& args);

// Shell completion of a Go-style command set: a command line ending in this word asks for
// the commands that may follow, which PrintGoCompletion writes for the command in effect
// (names and aliases, one a line).
inline constexpr const char* kGoCompletionFlag = "--generate-bash-completion";
void PrintGoCompletion(CLI::App& app, std::ostream& out);

// Options of app (or of its parents) named by a Go-style word body ("n", "name").
CLI::Option* FindGoOption(CLI::App* app, const std::string& name);

struct SplitArgs {
  std::vector<std::string> flags;        // canonical "--long=value" / "--long" words for CLI11
  std::vector<std::string> positionals;  // everything else, in order
};

// Separates a command's own options from its positional words, for commands whose
// positionals are another program's command line: the options of app itself (not of its
// parents) are recognised anywhere up to a "--"; every other word, and everything after
// "--", stays positional.
// An option that takes a value takes "=value" or the next word; a boolean only "=value".
SplitArgs SplitGoArgs(const std::vector<std::string>& args, CLI::App& app);

// A numeric option's value as Go's flag package reads it (strconv with base 0: a sign only
// for signed T, "0x", "0o", "0b" or a leading "0" choose the base). Refused values fail with
// Go's text: invalid value "<text>" for flag -<flag>: parse error | value out of range.
template <class T>
Result<T> ParseGoFlagNumber(const std::string& flag, const std::string& text) {
  auto v = ParseGoInt<T>(text, 0);
  if (v) return v;
  const char* why = v.error().code == ERANGE ? "value out of range" : "parse error";
  return Errf("invalid value {} for flag -{}: {}", Quote(text), flag, why);
}

}  // namespace zorvane
