#pragma once
// Record operations behind the nodeinfo commands. Each runs one store transaction on the
// store of workspace ws. `table`
// is the trimmed table option: for changes an empty one means `manual`; for reads it means
// "manual if it has entries, else auto". Queries return the exact text to print.
#include <string>

#include "common/error.h"
#include "nodeinfo/model.h"

namespace zorvane::nodeinfo {

Result<> StorageUpdate(const std::string& ws, const std::string& table, const PathInfo& p);
// items: the comma-separated argument.
Result<> StorageDelete(const std::string& ws, const std::string& table, const std::string& items);
Result<> StorageClear(const std::string& ws, const std::string& table);
Result<std::string> StorageQuery(const std::string& ws, const std::string& table, const std::string& output, const std::string& path);
Result<std::string> StorageGetAllPaths(const std::string& ws, const std::string& table);

Result<> NetworkUpdate(const std::string& ws, const std::string& table, const LineInfo& line);
Result<> NetworkDelete(const std::string& ws, const std::string& table, const std::string& items);
Result<> NetworkClear(const std::string& ws, const std::string& table);
Result<std::string> NetworkQuery(const std::string& ws, const std::string& table, const std::string& output, const std::string& name);
Result<std::string> NetworkGetAllLines(const std::string& ws, const std::string& table);

Result<> MetaUpdate(const std::string& ws, const Metadata& m);
Result<std::string> MetaQuery(const std::string& ws, const std::string& output);
Result<> CpuUpdate(const std::string& ws, const CpuInfo& c);
Result<std::string> CPUQuery(const std::string& ws, const std::string& output);
Result<> MemUpdate(const std::string& ws, const MemInfo& m);
Result<std::string> MemQuery(const std::string& ws, const std::string& output);
Result<> SysInfoUpdate(const std::string& ws, const SystemInfo& s);
Result<std::string> SysInfoQuery(const std::string& ws, const std::string& output);

// "22, 80" -> {22, 80}; items must be decimal integers in 1..65535.
Result<std::vector<int64_t>> ParsePorts(const std::string& text);

}  // namespace zorvane::nodeinfo
