/*
 * Settles which ids the box runs under and keeps them in two workspace files: "boxids", with all
 * three ids and a salted hash, and "id", with the box id alone. ResolveIdentity drives the
 * sequence: convert an old "id" file, load and validate "boxids", and for some boxes compare it
 * with the platform. If that fails, it resets the services and fetches new ids, and if those are
 * incomplete it makes temporary ones. The order matters, because conversion creates the file that
 * loading reads, and the reset removes the old "id".
 */
#include "app/identity.h"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "common/device.h"
#include "common/digest.h"
#include "common/fileutil.h"
#include "common/http.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "common/strutil.h"

namespace zorvane::app {

namespace {

const logging::Module kLog{"main"};

// Needs an alphabet of 1 to 256 characters: an empty one divides by zero, and a longer one makes
// the limit 0, so no byte is ever accepted. With 62 characters, 256 % 62 is 8 and the limit 248,
// so bytes 248 to 255 are dropped and each character has four byte values.
std::string RandomFromAlphabet(size_t n) {
  const std::string& alphabet = GetSettings().token_alphabet;
  std::string out;
  while (out.size() < n) {
    unsigned char b[32];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) continue;
    // Rejection keeps every character equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    for (unsigned char c : b) {
      if (c < limit && out.size() < n) out += alphabet[c % alphabet.size()];
    }
  }
  return out;
}

// Takes the first line that starts with "Serial" and has a colon, cut to 32 bytes. An unreadable
// file and an empty value both give "", which the caller treats as no serial.
std::string CpuinfoSerial(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return "";
  for (const auto& line : Split(*text, "\n")) {
    if (line.size() <= 5 || line.rfind("Serial", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;  // not a "key: value" line; look further
    std::string v(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (v.size() > 32) v.resize(32);
    return v;
  }
  return "";
}

}  // namespace

// The spaces and the field order are part of the hashed text, so changing either, or the salt,
// makes existing boxids files fail Load.
std::string BoxIDS::Hash() const {
  return Sha256Hex(BoxID + " " + SupplierID + " " + SupplierDeviceID + " " + GetSettings().boxids_salt);
}

bool BoxIDS::IsAllSet() const { return !BoxID.empty() && !SupplierID.empty() && !SupplierDeviceID.empty(); }

// The hash is added only when all three ids are set. That gives the four space-separated parts
// ReadFields expects, so an id must not contain a space itself.
std::string BoxIDS::String() const {
  std::string s = BoxID + " " + SupplierID + " " + SupplierDeviceID;
  if (IsAllSet()) s += " " + Hash();
  return s;
}

std::string BoxIDS::Detailed() const {
  return "{BoxID:" + BoxID + " SupplierID:" + SupplierID + " SupplierDeviceID:" + SupplierDeviceID + "}";
}

// A wrong hash is no error here; it is only reported through hash_ok. Callers that pass no pointer
// get the fields unverified, while Load insists on a match.
Result<BoxIDS> BoxIDS::ReadFields(const std::string& path, bool* hash_ok) {
  auto text = ReadFile(path);
  if (!text) return WrapErr(text.error(), "failed to read boxids file: {}");
  auto parts = Split(TrimSpace(*text), " ");
  if (parts.size() != 4) return Err("invalid boxids file, segments count != 4");
  BoxIDS b{parts[0], parts[1], parts[2]};
  if (hash_ok) *hash_ok = b.Hash() == parts[3];
  return b;
}

Result<> BoxIDS::Load(const std::string& path) {
  bool hash_ok = false;
  auto b = ReadFields(path, &hash_ok);
  ZTRY(b);
  if (!hash_ok) return Err("invalid boxids file, hash mismatch");
  *this = std::move(*b);
  return {};
}

// Refuses incomplete ids, which String would write without a hash and ReadFields would then
// reject. The added newline is trimmed again on reading.
Result<> BoxIDS::Save(const std::string& path) const {
  if (!IsAllSet()) return Errf("invalid boxids: {}", Detailed());
  if (auto r = WriteFileAtomicUmask(path, String() + "\n", 0644); !r) {
    return WrapErr(r.error(), "failed to write boxids file: {}");
  }
  return {};
}

// The sources are tried in order: explicit option, box serial number, CPU serial, random text. The
// last two get the "vdbox" prefix. A random id differs on each call, so ResolveIdentity calls this
// once and hands the value on.
std::string CurrentSupplierDeviceID(const std::string& option, const std::string& workspace,
                                    const DeviceIDSources& src) {
  if (!option.empty()) return option;
  std::string sn = src.box_sn ? src.box_sn() : GetBoxSN(workspace);
  if (!sn.empty()) return sn;
  std::string serial = CpuinfoSerial(src.cpuinfo);
  if (serial.empty()) serial = RandomFromAlphabet(12);
  return "vdbox" + serial;
}

std::string IdentityRequestBody(const std::string& supplierID, const std::string& supplierBoxID) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!supplierID.empty()) j["supplierId"] = supplierID;
  j["supplierBoxId"] = supplierBoxID;
  j["extraInfo"] = "null";  // the JSON text of an extra map that is never filled
  return DumpJson(j);  // serial numbers may hold any bytes (0xFF filler)
}

Result<std::pair<std::string, std::string>> platformIdentifyGenerator::Generate(const std::string& url) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Authorization: " + token(), "Content-Type: application/json"};
  req.body = IdentityRequestBody(supplierID_, supplierBoxID_);
  req.max_body = kSmallBodyCap;
  req.connect_timeout = connect_timeout;
  req.timeout = request_timeout;
  req.stop = stop;

  // This value remains only if attempts is zero or negative and the loop never runs.
  Result<HttpResponse> resp = Err("reached max attempts");
  for (int left = attempts; left > 0; left--) {
    if (stop.stop_requested()) return Err(kCanceledText, ECANCELED);
    resp = HttpDo(req);
    if (resp) break;
    // Only network errors are retried. Other failures return at once, and a response of any HTTP
    // status ends the loop and is judged below.
    if (resp.error().code != kHttpNetworkError) return tl::unexpected(resp.error());
    ZLOG_ERROR(kLog, "Failed to get id: {}, attempts {}", resp.error().msg, left);
    // The wait also follows the last failed attempt: with attempts at 3, there are three requests
    // and three waits before giving up. A stop cuts the wait short.
    if (!SleepFor(retry_wait, stop, clock.get())) return Err(kCanceledText, ECANCELED);
  }
  if (!resp) return Err("reached max attempts");

  nlohmann::json res;
  try {
    res = nlohmann::json::parse(resp->body);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  // Checked after parsing, so an error page that is not JSON is reported as a parse error rather
  // than by its status.
  if (resp->status >= 400) return Errf("invalid response code: {}, res: {}", resp->status, BodyForLog(resp->body));
  // A missing or non-string field becomes "", not an error. ResolveIdentity catches such gaps
  // later with IsAllSet.
  auto str = [&](const char* key) -> std::string {
    auto it = res.find(key);
    return it != res.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!res.is_object()) return Err("json: cannot unmarshal into idRes");
  return std::make_pair(str("id"), str("supplierId"));
}

Result<BoxIDS> fetchBoxIdsFromPlatform(const std::string& cls, const std::string& supplierID,
                                       const std::string& supplierDeviceID,
                                       const std::string& workspace, const IdentityDeps& deps) {
  (void)workspace;  // part of the signature the callers share; the request needs no files
  // Other classes get their ids locally, so this path sends no request and cannot fail. The
  // machine id serves as box id, or the supplier device id when there is none.
  if (cls != "box") {
    std::string id = GetMachineID();
    if (id.empty()) id = supplierDeviceID;
    return BoxIDS{id, supplierID.empty() ? "qzor" : supplierID, supplierDeviceID};
  }
  ZLOG_INFO(kLog, "request boxids to platform with did:{} sid:{}", supplierDeviceID, supplierID);
  platformIdentifyGenerator gen(supplierID, supplierDeviceID);
  gen.attempts = deps.attempts;
  gen.clock = deps.clock;
  gen.request_timeout = deps.request_timeout;
  gen.stop = deps.stop;
  auto r = gen.Generate(GetPlatformApiAddr(kGenIDPath, false));
  ZTRY(r);
  ZLOG_INFO(kLog, "response boxids from platform: boxid:{}, sid:{}", r->first, r->second);
  // The platform's supplier id wins; the requested one only fills a gap. If both are empty the
  // result stays incomplete.
  std::string sid = r->second.empty() && !supplierID.empty() ? supplierID : r->second;
  return BoxIDS{r->first, sid, supplierDeviceID};
}

namespace {

// Older agents kept only "id"; a permanent one becomes the first "boxids". Gives the old
// id when there was one.
std::string ConvertOldID(const std::string& boxids_path, const std::string& id_path,
                         const std::string& supplierID, const std::string& current_sdid) {
  // An existing boxids file takes precedence, so the old id is returned only while that file is
  // missing.
  if (FileExists(boxids_path) || !FileExists(id_path)) return "";
  auto text = ReadFile(id_path);
  if (!text) {
    ZLOG_ERROR(kLog, "Can not convert old id to boxid file, failed to read id file: {}", text.error().msg);
    return "";
  }
  std::string old(TrimSpace(*text));
  // A temporary id is still returned but not saved, so loading boxids fails afterwards and a
  // permanent id is requested.
  if (old.rfind(kTempBoxIDPrefix, 0) != 0) {
    (void)BoxIDS{old, supplierID, current_sdid}.Save(boxids_path);  // lacking a supplier id it stays unsaved
  }
  return old;
}

// An empty supplierID or old_id means there is nothing to compare with, and that test is skipped.
// The device id is always compared, so a file copied from another box is rejected.
bool Validate(const BoxIDS& ids, const std::string& supplierID, const std::string& current_sdid,
              const std::string& old_id) {
  if (!ids.IsAllSet()) {
    ZLOG_ERROR(kLog, "local ids invalid: {}", ids.Detailed());
    return false;
  }
  if (!supplierID.empty() && ids.SupplierID != supplierID) {
    ZLOG_ERROR(kLog, "local ids invalid: supplierID mismatch with argument provided: {} != {}", ids.SupplierID,
               supplierID);
    return false;
  }
  if (ids.SupplierDeviceID != current_sdid) {
    ZLOG_ERROR(kLog, "local ids invalid: supplierDeviceID mismatch with current: {} != {}", ids.SupplierDeviceID,
               current_sdid);
    return false;
  }
  if (!old_id.empty() && ids.BoxID != old_id) {
    ZLOG_ERROR(kLog, "local ids invalid: oldfashion id mismatch with old fashion id: {} != {}", ids.BoxID, old_id);
    return false;
  }
  return true;
}

bool ConfirmedByPlatform(const BoxIDS& ids, const std::string& cls, const std::string& workspace,
                         const IdentityDeps& deps) {
  // The supplier id is sent empty so that the answer holds the platform's own value; otherwise the
  // fallback in the fetch could echo the local one back.
  auto p = fetchBoxIdsFromPlatform(cls, "", ids.SupplierDeviceID, workspace, deps);
  if (!p) {
    ZLOG_ERROR(kLog, "failed to fetch box ids from platform: {}", p.error().msg);
    // An unreachable platform counts as agreement. Returning false would make a mere network
    // failure reset the services of a box with good local ids.
    return true;
  }
  if (p->BoxID != ids.BoxID) {
    ZLOG_ERROR(kLog, "local boxid mismatch with platform: {} != {}", ids.BoxID, p->BoxID);
    return false;
  }
  if (p->SupplierID != ids.SupplierID) {
    ZLOG_ERROR(kLog, "local supplierID mismatch with platform: {} != {}", ids.SupplierID, p->SupplierID);
    return false;
  }
  return true;
}

}  // namespace

BoxIDS ResolveIdentity(const std::string& cls, const std::string& supplierID,
                       const std::string& supplierDeviceIDOption, const std::string& workspace,
                       const IdentityDeps& deps) {
  const std::string boxids_path = JoinPath(workspace, "boxids");
  const std::string id_path = JoinPath(workspace, "id");
  const std::string current_sdid = CurrentSupplierDeviceID(supplierDeviceIDOption, workspace, deps.sources);

  const std::string old_id = ConvertOldID(boxids_path, id_path, supplierID, current_sdid);
  BoxIDS ids;
  if (auto r = ids.Load(boxids_path); !r) {
    ZLOG_ERROR(kLog, "bad local boxids file: {}", r.error().msg);
    ids = BoxIDS{};
  }
  bool valid = Validate(ids, supplierID, current_sdid, old_id);
  ZLOG_INFO(kLog, "localBoxIdsValidated={}, supplierID={}", valid, supplierID);
  // With a supplier id given, Validate has already compared it, and the other classes have no
  // platform record to ask for here.
  if (valid && supplierID.empty() && cls == "box") valid = ConfirmedByPlatform(ids, cls, workspace, deps);

  bool reset = false;
  if (!valid) {
    reset = true;
    ZLOG_ERROR(kLog, "local box ids is not validated, reset all services and configs");
    (void)RemoveFile(id_path);  // a missing file is fine; anything else shows up below
    (void)RemoveFile(JoinPath(workspace, "registered"));
    // The callback may be empty, in which case only the files are removed.
    if (deps.removeAllServices) deps.removeAllServices(workspace);
    auto p = fetchBoxIdsFromPlatform(cls, supplierID, current_sdid, workspace, deps);
    if (p) {
      ids = *p;
    } else {
      ZLOG_ERROR(kLog, "failed to fetch box ids from platform: {}", p.error().msg);
      ids = BoxIDS{};
    }
  }
  ZLOG_INFO(kLog, "boxid: {}", ids.BoxID);
  ZLOG_INFO(kLog, "supplierId: {}", ids.SupplierID);
  ZLOG_INFO(kLog, "supplierDeviceId: {}", ids.SupplierDeviceID);

  if (ids.IsAllSet()) {
    // Without a reset the ids came from boxids unchanged, so there is nothing to write.
    if (reset) {
      if (auto r = ids.Save(boxids_path); !r) ZLOG_ERROR(kLog, "failed to save box ids: {}", r.error().msg);
    }
  } else {
    ZLOG_WARN(kLog, "box ids is still empty, generate it with temperary method");
    if (ids.SupplierDeviceID.empty()) ids.SupplierDeviceID = current_sdid;
    if (ids.SupplierID.empty()) ids.SupplierID = kTempSupplierID;
    // The box id is replaced even if the platform sent one but left out the supplier id. The
    // prefix lets ConvertOldID recognise the id as temporary at the next start; these ids are not
    // saved to boxids.
    ids.BoxID = kTempBoxIDPrefix + ids.SupplierDeviceID;
  }
  ZLOG_INFO(kLog, "Use box ids: {}", ids.String());
  // Written on every start, for temporary ids too. A failure is only logged, and the agent still
  // runs with the ids returned.
  if (auto r = WriteFileAtomicUmask(id_path, ids.BoxID, 0777); !r) {
    ZLOG_ERROR(kLog, "failed to overwrite id file: {}", r.error().msg);
  }
  return ids;
}

}  // namespace zorvane::app
