/*
 * Collects what a script runtime hands to bash (variables, callable functions and extension files)
 * and runs a function when a script calls the program back. The export methods fill three stores
 * under mu_, from which the env file is later built. In the called-back process, HandleFuncs has
 * CallFunc look up the name after ":::" and turns a failed call into exit status 1.
 */
#include "psh/context.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/log.h"

extern char** environ;

namespace zorvane::psh {

const std::string& SelfArg0() {
  static const std::string arg0 = [] {
    std::string a;
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::getline(f, a, '\0');
    return a;
  }();
  return arg0;
}

Result<std::shared_ptr<Context>> Context::NewContext(std::string bash_path, bool debug,
                                                     std::string workspace) {
  auto self = zorvane::SelfPath();
  ZTRY(self);
  std::shared_ptr<Context> c(new Context());
  c->Debug = debug;
  c->BashPath = std::move(bash_path);
  c->SelfPath = *self;
  c->Workspace = std::move(workspace);
  return c;
}

void Context::Export(const std::string& name, const std::string& value) {
  std::lock_guard l(mu_);
  // A repeated name is appended, not replaced; the env file keeps this order, so the later value
  // wins in bash.
  vars_.push_back(name + "=" + value);
}

void Context::ExportFunc(const std::string& name, Func fn) {
  std::lock_guard l(mu_);
  funcs_[name] = std::move(fn);
}

void Context::ExportSource(const std::string& name, std::string content) {
  std::lock_guard l(mu_);
  scripts_[name] = std::move(content);
}

void Context::CopyEnv() {
  std::lock_guard l(mu_);
  for (char** e = environ; e && *e; ++e) vars_.emplace_back(*e);
}

std::vector<std::string> Context::Vars() {
  std::lock_guard l(mu_);
  return vars_;
}

std::optional<Result<>> Context::CallFunc(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i + 1 < args.size(); i++) {
    if (args[i] == ":::") break;
  }
  // Covers both a missing ":::" and one with nothing after it: {"x", ":::"} leaves i at 1, and 2
  // >= 2.
  if (i + 1 >= args.size()) return std::nullopt;
  Func fn;
  {
    // The function is copied out and called after the lock is released, so it can use this
    // context's locking methods without deadlock.
    std::lock_guard l(mu_);
    auto it = funcs_.find(args[i + 1]);
    if (it == funcs_.end()) return std::nullopt;
    fn = it->second;
  }
  return fn(std::vector<std::string>(args.begin() + static_cast<long>(i) + 2, args.end()));
}

bool Context::HandleFuncs(const std::vector<std::string>& args) {
  auto r = CallFunc(args);
  if (!r) return false;
  if (!*r) {
    // The built-in functions' error form: local date and time, then the error text.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    // _exit does not flush stdio buffers, so pending output has to be written out here.
    std::fflush(stdout);
    std::fprintf(stderr, "%s %s\n", stamp, r->error().msg.c_str());
    std::fflush(stderr);
    logging::Flush();
    ::_exit(1);
  }
  return true;
}

}  // namespace zorvane::psh
