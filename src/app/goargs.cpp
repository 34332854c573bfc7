/*
 * Rewrites option words in one left-to-right pass. The walk tracks the command in effect, since an
 * option name is looked up there first and then in its parents. No error is raised here: words
 * that match no option are passed on for CLI11 to judge.
 */
#include "app/goargs.h"

#include <CLI/CLI.hpp>

namespace zorvane::app {

namespace {

CLI::Option* FindOption(CLI::App* app, const std::string& name) {
  if (name.empty()) return nullptr;
  // Options of a parent command stay valid inside its subcommands (fallthrough), so search
  // upwards.
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    for (CLI::Option* opt : a->get_options()) {
      for (const auto& l : opt->get_lnames())
        if (l == name) return opt;
      for (const auto& s : opt->get_snames())
        if (s == name) return opt;
    }
  }
  return nullptr;
}

// Needs an option with a long or short name; FindOption matches by name, so what it returns has
// one.
std::string Canonical(CLI::Option* opt) {
  if (!opt->get_lnames().empty()) return "--" + opt->get_lnames().front();
  return "-" + opt->get_snames().front();
}

}  // namespace

std::vector<std::string> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& root) {
  std::vector<std::string> out;
  CLI::App* cur = &root;
  bool rest = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (rest) {
      out.push_back(a);
      continue;
    }
    if (a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    if (a.size() < 2 || a[0] != '-') {
      // A word that names a subcommand of the command in effect enters it.
      if (!a.empty() && a[0] != '-') {
        // CLI11 throws for an unknown subcommand name. Such a word is a plain argument or an
        // option's value, so cur stays as it is.
        try {
          CLI::App* sub = cur->get_subcommand(a);
          if (sub) cur = sub;
        } catch (const CLI::OptionNotFound&) {
        }
      }
      out.push_back(a);
      continue;
    }
    size_t dashes = (a[1] == '-') ? 2 : 1;
    std::string body = a.substr(dashes);
    std::string name = body, value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    CLI::Option* opt = FindOption(cur, name);
    if (opt == nullptr) {
      if (dashes == 1 && name.size() > 1) {
        out.push_back("-" + a);
      } else {
        out.push_back(a);
      }
      continue;
    }
    std::string canon = Canonical(opt);
    if (has_value) {
      // An option with only a short name gets its value as a separate word: "-x=5" becomes "-x"
      // and "5", while "-w=/x" with the long name workspace becomes "--workspace=/x".
      if (canon.rfind("--", 0) == 0) {
        out.push_back(canon + "=" + value);
      } else {
        out.push_back(canon);
        out.push_back(value);
      }
    } else {
      out.push_back(canon);
    }
  }
  return out;
}

}  // namespace zorvane::app
