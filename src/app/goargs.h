#pragma once
// Go-style command lines over CLI11: a long option may take one or two dashes
// (-workspace=/x, --workspace /x), a one-letter alias one dash (-w /x), and a boolean is
// switched only with an explicit value (-daemon=false). CLI11 reads "-name" as a cluster of
// short flags, so the words are rewritten to CLI11's canonical form before it parses.
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zorvane::app {

// Rewrites args (without the program name) for parsing by app: every option word that names
// an option of the command in effect at that point ("-x", "-xx", "--xx", with or without
// "=value") becomes "--long[=value]" (or "-x" when the option has no long name). Unknown
// single-dash words longer than one letter become "--word" so that CLI11 reports them as one
// unknown option. Everything after "--" is left alone.
std::vector<std::string> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& app);

}  // namespace zorvane::app
