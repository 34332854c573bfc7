/*
 * Answers an agent's two platform requests over httplib: the identity request and the event
 * report. The constructor registers both routes, Listen binds the socket and starts the thread
 * that serves them, and the destructor stops that loop and joins the thread. httplib runs the
 * handlers on its worker threads, so the token and print callbacks given to the constructor must
 * stand calls from several threads at once.
 */
#include "devserver/http.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <httplib.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/token/token.h"
#include "common/strutil.h"
#include "common/codec.h"
#include "timepoint/timepoint.h"

namespace zorvane::devserver {

namespace {

// A missing key and a value of another type both read as "", so the handlers need only one test
// for "not given".
std::string StringKey(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Error answers carry a JSON body too: the agent decodes the body before it looks at the
// status, and only a decodable body gives its "invalid response code" message.
void Fail(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  res.set_content(DumpJson(Json{{"error", msg}}), "application/json");
}

// A sender's text on the operator's console: a plain word as it is, anything else quoted,
// so that no control sequence of the sender reaches the terminal.
std::string Word(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.:@").find(c) != std::string_view::npos;
  });
  return plain ? s : Quote(s);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers. Its
// running time does not depend on where the contents differ.
bool SameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string BoxIDFor(const std::string& supplierBoxID) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(supplierBoxID.data()), supplierBoxID.size(), d);
  std::string out = "box";
  // Six bytes of two digits each give the 12 digits, so an id is 15 characters long with the "box"
  // in front.
  for (int i = 0; i < 6; i++) out += fmt::format("{:02x}", d[i]);
  return out;
}

PlatformHTTP::PlatformHTTP(TokenFunc token, std::string default_supplier,
                           std::function<void(const std::string&)> print)
    : token_(std::move(token)),
      default_supplier_(std::move(default_supplier)),
      print_(std::move(print)),
      srv_(std::make_unique<httplib::Server>()) {
  srv_->Post(app::token::kGenIDPath, [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseJson(req.body);
    if (!body || !body->is_object()) return Fail(res, 400, "request body is not a JSON object");
    const std::string sid = StringKey(*body, "supplierId");
    const std::string did = StringKey(*body, "supplierBoxId");
    if (did.empty()) return Fail(res, 400, "supplierBoxId is missing");
    // The expected token is computed over the supplier id as it was sent, empty included. The
    // default supplier is put in only afterwards, for the answer and the console line.
    if (!SameToken(req.get_header_value("Authorization"), token_(sid, did))) {
      print_(fmt::format("genid refused supplier={} device={} reason=bad token", Quote(sid), Quote(did)));
      return Fail(res, 401, "invalid token");
    }
    const std::string supplier = sid.empty() ? default_supplier_ : sid;
    const std::string box = BoxIDFor(did);
    print_(fmt::format("genid box={} supplier={} device={}", box, supplier, Quote(did)));
    res.set_content(DumpJson(Json{{"id", box}, {"supplierId", supplier}}),
                    "application/json");
  });
  srv_->Post(timepoint::kReportPath, [this](const httplib::Request& req, httplib::Response& res) {
    auto ev = timepoint::DecodeEvent(req.body);
    if (!ev) return Fail(res, 400, ev.error().msg);
    std::string line = fmt::format("event box={} event={} time={}", Word(ev->kvs["box_id"]),
                                   Word(ev->event), ev->time);
    // box_id already stands at the head of the line. A report without it shows a quoted empty
    // string there.
    for (const auto& [k, v] : ev->kvs) {
      if (k != "box_id") line += fmt::format(" {}={}", Word(k), Quote(v));
    }
    print_(line);
    res.set_content("{}", "application/json");
  });
}

PlatformHTTP::~PlatformHTTP() {
  // stop() has to come before join(): the thread returns only when listen_after_bind() does.
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<> PlatformHTTP::Listen(const std::string& host, int port) {
  if (port == 0) {
    port_ = srv_->bind_to_any_port(host);
    if (port_ <= 0) return Errf("listen tcp {}:0: cannot bind", host);
  } else {
    if (!srv_->bind_to_port(host, port)) return Errf("listen tcp {}:{}: cannot bind", host, port);
    port_ = port;
  }
  // Binding happens before the thread starts, so the caller gets a bind failure as a result and
  // Port() is final once Listen returns.
  thread_ = std::thread([this] {
    srv_->listen_after_bind();
    ended_ = true;
  });
  // stop() does nothing until the loop runs: wait for it so that destruction cannot miss it.
  while (!srv_->is_running() && !ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

}  // namespace zorvane::devserver
