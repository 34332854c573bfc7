#pragma once
// Go-style command lines over CLI11: a long option may take one or two dashes
// (-workspace=/x, --workspace /x), a one-letter alias one dash (-n web), and a boolean is
// switched only with an explicit value (-k=false). CLI11 reads "-name" as a cluster of
// short flags, so the words are rewritten to CLI11's canonical form before it parses.
#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zorvane {

// Rewrites args (without the program name) for parsing by app: every option word that names
// an option of the command in effect at that point ("-x", "-xx", "--xx", with or without
// "=value") becomes "--long[=value]" (or "-x" when the option has no long name). Unknown
// single-dash words longer than one letter become "--word" so that CLI11 reports them as one
// unknown option. Everything after "--" is left alone.
std::vector<std::string> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& app);

// NormalizeGoArgs, then CLI11's parse of the result; CLI11's errors (help included) are
// thrown as CLI11 throws them.
void ParseGoArgs(CLI::App& app, const std::vector<std::string>& args);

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

}  // namespace zorvane
