#pragma once
// The device identity: box id, supplier id and supplier device id, kept in the workspace
// file "boxids" under a check value, confirmed with the platform's identity service, and
// replaced by a temporary identity when nothing better can be had.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "app/token/token.h"
#include "common/clock.h"
#include "common/error.h"

namespace zorvane::app {

inline constexpr const char* kTempSupplierID = "999999";
inline constexpr const char* kTempBoxIDPrefix = "box999999";
using token::kGenIDPath;
inline constexpr std::chrono::seconds kIdentityConnectTimeout{30};
inline constexpr std::chrono::seconds kIdentityRequestTimeout{60};  // connecting included

struct BoxIDS {
  std::string BoxID;
  std::string SupplierID;
  std::string SupplierDeviceID;

  // The file's three fields as written, also when its check value does not match (hash_ok
  // tells); an error when it cannot be read or does not have its four parts.
  static Result<BoxIDS> ReadFields(const std::string& path, bool* hash_ok = nullptr);
  // The file's fields when its check value matches.
  Result<> Load(const std::string& path);
  Result<> Save(const std::string& path) const;
  std::string Hash() const;
  std::string String() const;
  bool IsAllSet() const;
  // The record with its field names, as error and log texts show it.
  std::string Detailed() const;
};

// Where the current supplier device id comes from (tests replace both).
struct DeviceIDSources {
  std::function<std::string()> box_sn;  // null: the box serial number helper
  std::string cpuinfo = "/proc/cpuinfo";
};

// The option when set, else the box serial number, else "vdbox" and the cpuinfo serial (at
// most 32 bytes) or 12 random characters of the token alphabet.
// The serial number helper works in the workspace.
std::string CurrentSupplierDeviceID(const std::string& option, const std::string& workspace,
                                    const DeviceIDSources& src = {});

using token::PlatformToken;

// The JSON body of an identity request ("supplierId" left out when empty).
std::string IdentityRequestBody(const std::string& supplierID, const std::string& supplierBoxID);

class platformIdentifyGenerator {
 public:
  platformIdentifyGenerator(std::string supplierID, std::string supplierBoxID)
      : supplierID_(std::move(supplierID)), supplierBoxID_(std::move(supplierBoxID)) {}

  // Posts the request; network failures are retried. Gives (id, supplier id).
  Result<std::pair<std::string, std::string>> Generate(const std::string& url);
  std::string token() const { return PlatformToken(supplierID_, supplierBoxID_); }

  int attempts = 60;
  std::chrono::seconds retry_wait{5};
  // The clock of the pauses between attempts (null: the steady clock).
  std::shared_ptr<Clock> clock;
  // Limits of one attempt: one silent platform must not hold a box (or its stop) for ever.
  std::chrono::milliseconds connect_timeout = kIdentityConnectTimeout;
  std::chrono::milliseconds request_timeout = kIdentityRequestTimeout;
  // Ends the attempts and the pauses between them at once with "context canceled".
  std::stop_token stop;

 private:
  std::string supplierID_;
  std::string supplierBoxID_;
};

// What identity resolution calls out to; tests replace the pieces.
struct IdentityDeps {
  DeviceIDSources sources;
  // The clock of the pauses between identity request attempts (null: the steady clock).
  std::shared_ptr<Clock> clock;
  int attempts = 60;
  std::chrono::milliseconds request_timeout = kIdentityRequestTimeout;
  std::stop_token stop;  // ends the requests and their pauses at once
  // Clears every supervised service when the identity is reset.
  std::function<void(const std::string& workspace)> removeAllServices;
};

Result<BoxIDS> fetchBoxIdsFromPlatform(const std::string& cls, const std::string& supplierID,
                                       const std::string& supplierDeviceID,
                                       const std::string& workspace, const IdentityDeps& deps = {});

// Settles the identity at start-up; always gives a complete record (a temporary one when
// nothing else works).
BoxIDS ResolveIdentity(const std::string& cls, const std::string& supplierID,
                       const std::string& supplierDeviceIDOption, const std::string& workspace,
                       const IdentityDeps& deps = {});

}  // namespace zorvane::app
