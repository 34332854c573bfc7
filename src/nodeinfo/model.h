#pragma once
// The node-info document: facts about the box kept as one JSON object. Every leaf is
// optional so that "not set" differs from zero and from "". Storage and network records are
// shared pointers because the legacy `overrides` member and the `manual` table must be the
// very same records after a load.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>  // only named by the encoders below

#include "common/error.h"
#include "common/fields.h"

namespace zorvane::nodeinfo {

template <class T>
using Opt = std::optional<T>;

inline constexpr const char* kManualTable = "manual";
inline constexpr const char* kAutoTable = "auto";

// The records' field tables give the JSON keys in document order; a member without
// kOmitEmpty is written as null when not set. Update sets every member that u has set.

struct Metadata {
  Opt<std::string> ID, SupplierID, Class, Desc;
  void Update(const Metadata& u);
  static constexpr auto Fields() {
    return std::make_tuple(Field("ID", "id", &Metadata::ID), Field("SupplierID", "supplierID", &Metadata::SupplierID),
                           Field("Class", "class", &Metadata::Class), Field("Desc", "desc", &Metadata::Desc));
  }
};

struct SystemInfo {
  Opt<std::string> Kernel, Distro;
  Opt<int64_t> Container, CgroupV1, CgroupV2;
  Opt<std::string> Isp, Region;
  void Update(const SystemInfo& u);
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Kernel", "kernel", &SystemInfo::Kernel, kOmitEmpty),
        Field("Distro", "distro", &SystemInfo::Distro, kOmitEmpty),
        Field("Container", "container", &SystemInfo::Container, kOmitEmpty),
        Field("CgroupV1", "cgroupV1", &SystemInfo::CgroupV1, kOmitEmpty),
        Field("CgroupV2", "cgroupV2", &SystemInfo::CgroupV2, kOmitEmpty),
        Field("Isp", "isp", &SystemInfo::Isp, kOmitEmpty), Field("Region", "region", &SystemInfo::Region, kOmitEmpty));
  }
};

struct CpuInfo {
  Opt<std::string> Arch;
  Opt<uint32_t> Cpus, Sockets, Model;
  Opt<std::string> ModelName;
  Opt<uint32_t> CpuMHz, CpuMaxMHz, CpuMinMHz;
  void Update(const CpuInfo& u);
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Arch", "arch", &CpuInfo::Arch, kOmitEmpty), Field("Cpus", "cpus", &CpuInfo::Cpus, kOmitEmpty),
        Field("Sockets", "sockets", &CpuInfo::Sockets, kOmitEmpty), Field("Model", "model", &CpuInfo::Model, kOmitEmpty),
        Field("ModelName", "modelName", &CpuInfo::ModelName, kOmitEmpty),
        Field("CpuMHz", "cpuMHz", &CpuInfo::CpuMHz, kOmitEmpty),
        Field("CpuMaxMHz", "cpuMaxMHz", &CpuInfo::CpuMaxMHz, kOmitEmpty),
        Field("CpuMinMHz", "cpuMinMHz", &CpuInfo::CpuMinMHz, kOmitEmpty));
  }
};

struct MemInfo {
  Opt<uint64_t> Total, Free, Buffers, Cached, SwapTotal, SwapFree;
  void Update(const MemInfo& u);
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Total", "total", &MemInfo::Total, kOmitEmpty), Field("Free", "free", &MemInfo::Free, kOmitEmpty),
        Field("Buffers", "buffers", &MemInfo::Buffers, kOmitEmpty),
        Field("Cached", "cached", &MemInfo::Cached, kOmitEmpty),
        Field("SwapTotal", "swapTotal", &MemInfo::SwapTotal, kOmitEmpty),
        Field("SwapFree", "swapFree", &MemInfo::SwapFree, kOmitEmpty));
  }
};

struct PathInfo {
  Opt<std::string> Path, Type;
  Opt<uint64_t> Size;
  void Update(const PathInfo& u);
  static constexpr auto Fields() {
    return std::make_tuple(Field("Path", "path", &PathInfo::Path), Field("Type", "type", &PathInfo::Type, kOmitEmpty),
                           Field("Size", "size", &PathInfo::Size, kOmitEmpty));
  }
};

struct StorageInfo {
  // nullopt is written as null (never made), an empty list as [] (cleared).
  Opt<std::vector<PathInfo>> Paths;
};

struct LineInfo {
  Opt<std::string> Name, V4Address, V6Address;
  Opt<int64_t> TcpNatType, UdpNatType, UpnpReady;
  Opt<uint64_t> Bandwidth;
  Opt<std::vector<int64_t>> AvailablePorts;
  void Update(const LineInfo& u);
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Name", "name", &LineInfo::Name), Field("V4Address", "v4Address", &LineInfo::V4Address, kOmitEmpty),
        Field("V6Address", "v6Address", &LineInfo::V6Address, kOmitEmpty),
        Field("TcpNatType", "tcpNatType", &LineInfo::TcpNatType, kOmitEmpty),
        Field("UdpNatType", "udpNatType", &LineInfo::UdpNatType, kOmitEmpty),
        Field("UpnpReady", "upnpReady", &LineInfo::UpnpReady, kOmitEmpty),
        Field("Bandwidth", "bandwidth", &LineInfo::Bandwidth, kOmitEmpty),
        Field("AvailablePorts", "availablePorts", &LineInfo::AvailablePorts, kOmitEmpty));
  }
};

struct NetworkInfo {
  std::vector<LineInfo> Lines;
  // Merges each line of u into the first stored line of the same name, or appends it.
  void Update(const NetworkInfo& u);
};

bool CheckEmpty(const std::shared_ptr<StorageInfo>& s);
bool CheckEmpty(const std::shared_ptr<NetworkInfo>& n);

struct Status {
  Opt<SystemInfo> systemInfo;
  Opt<CpuInfo> cpu;
  Opt<MemInfo> memory;
  std::shared_ptr<StorageInfo> storage;
  std::shared_ptr<NetworkInfo> network;
};

struct Overrides {
  std::shared_ptr<StorageInfo> storage;
  std::shared_ptr<NetworkInfo> network;
};

struct Table {
  std::string name;
  std::shared_ptr<StorageInfo> storage;
  std::shared_ptr<NetworkInfo> network;
};

struct NodeInfo {
  Opt<Metadata> metadata;
  Opt<Status> status;
  Opt<Overrides> overrides;
  std::map<std::string, Table> tables;  // byte order of names

  Metadata& GetMetaInfo();
  CpuInfo& GetCPUInfo();
  MemInfo& GetMemInfo();
  SystemInfo& GetSysInfo();
  // The named table's record; created (with the table) when asked, else null when missing.
  std::shared_ptr<StorageInfo> GetStorgae(const std::string& table, bool createIfNotExist);
  std::shared_ptr<NetworkInfo> GetNetworkInfo(const std::string& table, bool createIfNotExist);
  // `manual`'s record when its list is not empty, else `auto`'s (possibly null).
  std::shared_ptr<StorageInfo> GetStorgaeFromAllTables();
  std::shared_ptr<NetworkInfo> GetNetworkInfoFromAllTables();
};

// How much of the document a decode keeps. RecordsOnly leaves out the storage and network
// lists (`status.storage`, `status.network`, `overrides`, `tables`) for reads that look at the
// other records only; the lists are still checked, so an invalid document fails alike. Such
// a partial document must never be written back.
enum class Keep { All, RecordsOnly };

// Decodes a document ("" or white space only is the empty document), makes the tables map
// and puts the legacy overrides into the `manual` table. Error text is the decoder's.
Result<NodeInfo> DecodeNodeInfo(std::string_view text, Keep keep = Keep::All);
// The two decoders behind DecodeNodeInfo, without its empty-text and overrides steps.
// DecodeNodeInfoFast reads the text in one pass straight into `out` and returns false on
// whatever it does not take (every invalid document among others); DecodeNodeInfoTree goes
// through a generic JSON tree and gives the error texts.
bool DecodeNodeInfoFast(std::string_view text, NodeInfo& out, Keep keep = Keep::All);
Result<NodeInfo> DecodeNodeInfoTree(std::string_view text);
// Compact JSON in the fixed member order.
std::string EncodeNodeInfo(const NodeInfo& n);
nlohmann::ordered_json ToJson(const NodeInfo& n);
nlohmann::ordered_json ToJson(const PathInfo& p);
nlohmann::ordered_json ToJson(const NetworkInfo& n);

inline std::string Ptr2Str(const Opt<std::string>& v) { return v.value_or(std::string()); }
inline uint64_t Ptr2Uint(const Opt<uint64_t>& v) { return v.value_or(0); }
inline uint32_t Ptr2Uint32(const Opt<uint32_t>& v) { return v.value_or(0); }
inline uint64_t Ptr2Uint64(const Opt<uint64_t>& v) { return v.value_or(0); }
inline int64_t Ptr2Int(const Opt<int64_t>& v) { return v.value_or(0); }

}  // namespace zorvane::nodeinfo
