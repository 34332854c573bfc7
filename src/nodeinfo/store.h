#pragma once
// The node-info store: one JSON document under <workspace>/nodeinfo guarded by an advisory
// whole-file lock, plus an append-only log of changes to the `manual` table. Each command
// runs exactly one transaction: Begin, one operation, Commit.
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/lockfile.h"
#include "nodeinfo/model.h"

namespace zorvane::nodeinfo {

inline constexpr const char* kDbFile = ".nodeinfo.db";
inline constexpr const char* kOplogFile = ".oplog";
inline constexpr std::chrono::milliseconds kLockTimeout{5000};
inline constexpr std::chrono::milliseconds kLockPoll{50};

// Directory of the store, set by the last Begin.
extern std::string DataDir;

// A record of the operation log: {"a": action, ["table": ...,] "t": ms, "c": content}.
struct OplogRecord {
  std::string action;
  std::optional<std::string> table;
  int64_t t = 0;
  nlohmann::ordered_json content;
};

// One open transaction. Closing (Commit, or destruction on an error path) releases the lock.
struct runCtx {
  LockFile lock;  // on the document
  std::string dbDir;
  NodeInfo Nodeinfo;
  nlohmann::json queryMap;
  std::optional<OplogRecord> Oplog;
  bool readonly = true;

  runCtx() = default;
  runCtx(const runCtx&) = delete;
  runCtx& operator=(const runCtx&) = delete;
};

// Opens the store of workspace ("workspace not found" when empty): shared lock when readonly, exclusive otherwise. jq asks for queryMap
// (the document as a generic object) in place of the typed Nodeinfo. A read transaction may
// ask for the records only (see Keep); a writing one always reads the whole document.
Result<std::unique_ptr<runCtx>> Begin(const std::string& workspace, bool readonly, bool jq = false,
                                      Keep keep = Keep::All);
// Writes the document (when writable) and the operation-log record, then unlocks and
// closes. Must be called once after every successful Begin.
Result<> Commit(runCtx& ctx);

// Sets an operation-log record stamped with the current time.
void SetOplog(runCtx& ctx, std::string action, std::optional<std::string> table,
              nlohmann::ordered_json content);

// Unsigned LEB128 of n.
std::string EncodeVarint(uint64_t n);

// Runs a jq filter over the whole document; the results (indented JSON, one per line) are
// written to out only when every result is good.
Result<> QueryJq(const std::string& workspace, const std::string& filter, std::ostream& out);

}  // namespace zorvane::nodeinfo
