#pragma once
// A fresh workspace per test, the built-in function run through the real executable, and readers for the store's
// two files (the operation log decoded byte by byte).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nodeinfo/nodeinfo.h"
#include "support/testutil.h"

namespace nitest {

struct CmdResult {
  bool ok = false;
  std::string out;
  std::string err;  // error text when !ok
  std::string stderr_text;  // everything the process wrote to standard error
};

struct OplogEntry {
  std::string prefix;  // the raw length bytes
  uint64_t length = 0;
  nlohmann::ordered_json record;
};

class NodeinfoTest : public ::testing::Test {
 protected:
  std::string Dir() const { return ws_ / "nodeinfo"; }
  std::string DbPath() const { return Dir() + "/.nodeinfo.db"; }
  std::string OplogPath() const { return Dir() + "/.oplog"; }
  std::string Db() const { return zvtest::ReadFile(DbPath()); }
  void SetDb(const std::string& text) {
    ::mkdir(Dir().c_str(), 0755);
    zvtest::WriteFile(DbPath(), text);
  }

  // Runs the built-in function through the real executable ("<exe> ::: nodeinfo args...").
  CmdResult Cmd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{zvtest::AgentExe(), ":::", "nodeinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The executable learns its workspace from the environment, as a script's call does.
    auto r = zvtest::Run(argv, {{"ZORVANE_WORKSPACE", ws_.path()}});
    CmdResult c;
    c.ok = r.status == 0;
    c.out = r.out;
    c.stderr_text = r.err;
    if (!c.ok) c.err = ErrorText(r.err);
    return c;
  }
  // The error line of a failed call, without its "YYYY/MM/DD hh:mm:ss " prefix.
  static std::string ErrorText(const std::string& err) {
    std::string e = err;
    while (!e.empty() && e.back() == '\n') e.pop_back();
    auto nl = e.rfind('\n');
    std::string last = nl == std::string::npos ? e : e.substr(nl + 1);
    return last.size() > 20 && last[4] == '/' && last[19] == ' ' ? last.substr(20) : last;
  }
  // The command entry in-process, for the tests that need to hold it in this process.
  CmdResult InProcess(const std::vector<std::string>& args) { return InProcess(args, ws_.path()); }
  CmdResult InProcess(const std::vector<std::string>& args, const std::string& workspace) {
    std::ostringstream out;
    auto r = zorvane::nodeinfo::RunNodeinfo(args, workspace, out);
    CmdResult c;
    c.ok = r.has_value();
    c.out = out.str();
    if (!r) c.err = r.error().msg;
    return c;
  }
  // Runs a command that must succeed and returns its output.
  std::string Ok(const std::vector<std::string>& args) {
    auto r = Cmd(args);
    EXPECT_TRUE(r.ok) << r.err;
    return r.out;
  }

  // Decodes every record; a malformed log fails the test.
  std::vector<OplogEntry> Oplog() const {
    std::string data = zvtest::ReadFile(OplogPath());
    std::vector<OplogEntry> out;
    size_t i = 0;
    while (i < data.size()) {
      OplogEntry e;
      int shift = 0;
      for (;;) {
        if (i >= data.size() || shift > 28) {
          ADD_FAILURE() << "truncated varint";
          return out;
        }
        uint8_t b = static_cast<uint8_t>(data[i++]);
        e.prefix.push_back(static_cast<char>(b));
        e.length |= static_cast<uint64_t>(b & 0x7f) << shift;
        shift += 7;
        if (!(b & 0x80)) break;
      }
      if (i + e.length > data.size()) {
        ADD_FAILURE() << "record longer than the log";
        return out;
      }
      e.record = nlohmann::ordered_json::parse(data.substr(i, e.length));
      i += e.length;
      out.push_back(std::move(e));
    }
    return out;
  }

  zvtest::TempDir ws_;
};

}  // namespace nitest
