#include "common/goargs.h"

#include <CLI/CLI.hpp>

namespace zorvane {

namespace {

std::string Canonical(CLI::Option* opt) {
  if (!opt->get_lnames().empty()) return "--" + opt->get_lnames().front();
  return "-" + opt->get_snames().front();
}

// "--long=value", or "-x" "value" for an option that has only a short name.
void PushWithValue(std::vector<std::string>& out, CLI::Option* opt, const std::string& value) {
  std::string canon = Canonical(opt);
  // CLI11 refuses "--name=" with nothing behind it; a separate empty word is a value.
  if (canon.rfind("--", 0) == 0 && !value.empty()) {
    out.push_back(canon + "=" + value);
  } else {
    out.push_back(canon);
    out.push_back(value);
  }
}

}  // namespace

namespace {

CLI::Option* FindOwnOption(CLI::App* app, const std::string& name) {
  if (name.empty()) return nullptr;
  for (CLI::Option* opt : app->get_options()) {
    for (const auto& l : opt->get_lnames())
      if (l == name) return opt;
    for (const auto& s : opt->get_snames())
      if (s == name) return opt;
  }
  return nullptr;
}

}  // namespace

CLI::Option* FindGoOption(CLI::App* app, const std::string& name) {
  // Options of a parent command stay valid inside its subcommands (fallthrough).
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    if (CLI::Option* opt = FindOwnOption(a, name)) return opt;
  }
  return nullptr;
}

std::vector<std::string> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& root) {
  std::vector<std::string> out;
  CLI::App* cur = &root;
  bool rest = false;
  for (const std::string& a : args) {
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
      if (!a.empty() && a[0] != '-') {
        try {
          if (CLI::App* sub = cur->get_subcommand(a)) cur = sub;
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
    CLI::Option* opt = FindGoOption(cur, name);
    if (opt == nullptr) {
      out.push_back(dashes == 1 && name.size() > 1 ? "-" + a : a);
      continue;
    }
    if (has_value) {
      PushWithValue(out, opt, value);
    } else {
      out.push_back(Canonical(opt));
    }
  }
  return out;
}

SplitArgs SplitGoArgs(const std::vector<std::string>& args, CLI::App& app) {
  SplitArgs out;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      out.positionals.insert(out.positionals.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.positionals.push_back(a);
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
    // Only the command's own options: a parent's (a global flag) here is the program's.
    CLI::Option* opt = FindOwnOption(&app, name);
    if (opt == nullptr) {
      out.positionals.push_back(a);
      continue;
    }
    if (has_value) {
      PushWithValue(out.flags, opt, value);
    } else if (opt->get_expected_min() > 0 && i + 1 < args.size()) {
      PushWithValue(out.flags, opt, args[++i]);
    } else {
      out.flags.push_back(Canonical(opt));
    }
  }
  return out;
}

void PrintGoCompletion(CLI::App& app, std::ostream& out) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    out << sub->get_name() << "\n";
    for (const auto& al : sub->get_aliases()) out << al << "\n";
  }
}

void ParseGoArgs(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> norm = NormalizeGoArgs(args, app);
  // CLI11 takes a vector as a stack: last word first.
  std::vector<std::string> rev(norm.rbegin(), norm.rend());
  app.parse(rev);
}

}  // namespace zorvane
