// The Go-style command-line front: every outcome is a value, CLI11 throws nothing past it.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "common/goargs.h"

using namespace zorvane;

namespace {

// A small command tree for the parser: one option on the root, the rest on "serve". CLI11 writes
// through references to these members, so each parse gets its own Set and no value carries over
// from an earlier case. daemon starts as true, so only an explicit false changes it.
struct Set {
  CLI::App app{"test", "prog"};
  std::string workspace, name;
  bool daemon = true;
  std::vector<std::string> names;
  CLI::App* serve = nullptr;
  Set() {
    app.set_version_flag("-v,--version", "prog version 1");
    app.add_option("-w,--workspace", workspace);
    serve = app.add_subcommand("serve");
    serve->add_option("-n,--name", name);
    serve->add_flag("-d,--daemon", daemon);
    serve->add_option("names", names);
  }
};

// Long names are accepted with a single dash, but error texts name the canonical "--" form:
// "-nosuch" is reported as "--nosuch" and "-d=maybe" as "--daemon = maybe".
TEST(GoArgs, OutcomesAreValues) {
  struct Case {
    std::vector<std::string> args;
    Result<Parsed> want;
  } cases[] = {
      {{"-h"}, Parsed::Help},
      {{"serve", "--help"}, Parsed::Help},
      {{"-version"}, Parsed::Version},
      {{"-workspace=/x", "serve", "-daemon=false"}, Parsed::Run},
      {{"serve", "-nosuch"}, Err("The following argument was not expected: --nosuch")},
      {{"serve", "-d=maybe"}, Err("Could not convert: --daemon = maybe")},
      {{"-w"}, Err("--workspace: 1 required TEXT missing")},
  };
  for (const auto& c : cases) {
    Set s;
    auto r = ParseGoArgs(s.app, c.args);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.args.back() << ": " << (r ? "" : r.error().msg);
    if (r) {
      EXPECT_EQ(*r, *c.want) << c.args.back();
    } else {
      EXPECT_EQ(r.error().msg, c.want.error().msg);
    }
  }
  Set s;
  ASSERT_TRUE(ParseGoArgs(s.app, {"-workspace", "/w", "serve", "-n", "web", "a"}));
  EXPECT_EQ(s.workspace, "/w");
  EXPECT_EQ(s.name, "web");
  EXPECT_EQ(s.names, std::vector<std::string>{"a"});
}

// With go_flag, flags end at the first plain argument or at "--", and the rest is handed back as
// typed. In the first case "-name" takes "-1" as its value and becomes "--name=-1", "-d=true"
// becomes "--daemon=true", and "x" stops the parse, so the later "-n" stays an argument. The "--"
// itself is dropped. "-w" fails after "serve" because it belongs to the root.
TEST(GoArgs, GoFlagRules) {
  GoArgsRules go;
  go.go_flag = true;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words, rest;
    std::string err;
  } cases[] = {
      {{"serve", "-name", "-1", "-d=true", "x", "-n", "[a,b]"}, {"serve", "--name=-1", "--daemon=true"}, {"x", "-n", "[a,b]"}, ""},
      {{"serve", "--name", "", "--", "-d"}, {"serve", "--name", ""}, {"-d"}, ""},
      {{"serve", "-w", "/x"}, {}, {}, "flag provided but not defined: -w"},
      {{"-nosuch"}, {}, {}, "flag provided but not defined: -nosuch"},
      {{"--", "serve"}, {}, {}, "flag provided but not defined: -"},
  };
  for (const auto& c : cases) {
    Set s;
    auto w = NormalizeGoArgs(c.args, s.app, go);
    if (!c.err.empty()) {
      ASSERT_FALSE(w) << c.args.back();
      EXPECT_EQ(w.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(w) << w.error().msg;
    EXPECT_EQ(w->words, c.words) << c.args.back();
    EXPECT_EQ(w->rest, c.rest) << c.args.back();
    EXPECT_EQ(w->command, s.serve);
  }

  // An empty boolean is refused as CLI11 refuses a bad one, with nothing of the marker left.
  Set s;
  // Normalizing lets the empty value through; the refusal comes from ParseCanonical, and its text
  // must end right after "= ".
  auto w = NormalizeGoArgs({"serve", "-d="}, s.app, go);
  ASSERT_TRUE(w);
  auto r = ParseCanonical(s.app, w->words);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Could not convert: --daemon = ");
}

TEST(GoArgs, CommandsAddedWhenEntered) {
  CLI::App app{"", "prog"};
  CLI::App* group = app.add_subcommand("group")->alias("g");
  std::string out;
  int built = 0;
  GoArgsRules go;
  go.go_flag = true;
  // Fills a command in at the moment the walk reaches it. "leaf" does not exist until then, so the
  // callback has to run before the next word is looked up, and just once, or the subcommand would
  // be added twice. The alias "g" must lead to the same group object.
  go.enter = [&](CLI::App* c) {
    if (c != group) return;
    built++;
    c->add_subcommand("leaf")->add_option("-o,--output", out);
  };
  auto w = NormalizeGoArgs({"g", "leaf", "-o", "x"}, app, go);
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(built, 1);
  EXPECT_EQ(w->command->get_name(), "leaf");
  ASSERT_EQ(ParseCanonical(app, w->words), Parsed::Run);
  EXPECT_EQ(out, "x");
}

}  // namespace
