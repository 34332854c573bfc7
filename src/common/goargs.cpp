#include "common/goargs.h"

#include <CLI/CLI.hpp>

namespace zorvane {

namespace {

// CLI11 reads "--flag=" as the flag's default value; Go refuses an empty boolean. Under the
// Go rules a boolean given an empty value carries this byte instead, so that CLI11 refuses
// the conversion, and ParseCanonical takes the byte out of CLI11's message again.
constexpr char kEmptyFlagValue = '\x01';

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

// An option word ("-x", "--name=v") taken apart.
struct OptionWord {
  size_t dashes;
  std::string name, value;
  bool has_value = false;
};

OptionWord SplitOptionWord(const std::string& a) {
  OptionWord w;
  w.dashes = a[1] == '-' ? 2 : 1;
  std::string body = a.substr(w.dashes);
  w.name = body;
  if (auto eq = body.find('='); eq != std::string::npos) {
    w.name = body.substr(0, eq);
    w.value = body.substr(eq + 1);
    w.has_value = true;
  }
  return w;
}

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

CLI::App* FindCommand(CLI::App* app, const std::string& name) {
  try {
    return app->get_subcommand(name);
  } catch (const CLI::OptionNotFound&) {
    return nullptr;
  }
}

bool IsLeaf(CLI::App* a) { return a->get_subcommands([](CLI::App*) { return true; }).empty(); }

}  // namespace

CLI::Option* FindGoOption(CLI::App* app, const std::string& name) {
  // Options of a parent command stay valid inside its subcommands (fallthrough).
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    if (CLI::Option* opt = FindOwnOption(a, name)) return opt;
  }
  return nullptr;
}

Result<GoWords> NormalizeGoArgs(const std::vector<std::string>& args, CLI::App& root,
                                const GoArgsRules& rules) {
  const bool go = rules.go_flag;
  GoWords out;
  CLI::App*& cur = out.command;
  cur = &root;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    const auto from_here = args.begin() + static_cast<long>(i);
    const bool leaf = go && IsLeaf(cur);
    if (a == "--" && (leaf || !go)) {
      if (leaf) {
        out.rest.assign(from_here + 1, args.end());
      } else {
        out.words.insert(out.words.end(), from_here, args.end());
      }
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      CLI::App* sub = a.empty() || a[0] == '-' || leaf ? nullptr : FindCommand(cur, a);
      if (sub != nullptr) {
        cur = sub;
        if (rules.enter) rules.enter(cur);
      } else if (leaf) {
        out.rest.assign(from_here, args.end());
        break;
      }
      out.words.push_back(a);
      continue;
    }
    OptionWord w = SplitOptionWord(a);
    CLI::Option* opt = go ? FindOwnOption(cur, w.name) : FindGoOption(cur, w.name);
    if (opt == nullptr) {
      if (go) return Errf("flag provided but not defined: -{}", w.name);
      out.words.push_back(w.dashes == 1 && w.name.size() > 1 ? "-" + a : a);
      continue;
    }
    const bool takes_value = opt->get_expected_min() > 0;
    if (go && takes_value && !w.has_value && i + 1 < args.size()) {
      w.value = args[++i];
      w.has_value = true;
    }
    if (go && !takes_value && w.has_value && w.value.empty()) w.value = kEmptyFlagValue;
    if (w.has_value) {
      PushWithValue(out.words, opt, w.value);
    } else {
      out.words.push_back(Canonical(opt));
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
    OptionWord w = SplitOptionWord(a);
    // Only the command's own options: a parent's (a global flag) here is the program's.
    CLI::Option* opt = FindOwnOption(&app, w.name);
    if (opt == nullptr) {
      out.positionals.push_back(a);
      continue;
    }
    if (w.has_value) {
      PushWithValue(out.flags, opt, w.value);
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

Result<Parsed> ParseCanonical(CLI::App& app, const std::vector<std::string>& words) {
  // CLI11 takes a vector as a stack: last word first.
  std::vector<std::string> rev(words.rbegin(), words.rend());
  try {
    app.parse(rev);
  } catch (const CLI::CallForVersion&) {
    return Parsed::Version;
  } catch (const CLI::Success&) {
    return Parsed::Help;
  } catch (const CLI::Error& e) {
    std::string m = e.what();
    std::erase(m, kEmptyFlagValue);
    return Err(std::move(m));
  }
  return Parsed::Run;
}

Result<Parsed> ParseGoArgs(CLI::App& app, const std::vector<std::string>& args) {
  auto w = NormalizeGoArgs(args, app);
  ZTRY(w);
  return ParseCanonical(app, w->words);
}

}  // namespace zorvane
