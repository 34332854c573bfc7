/*
 * Answers the box's admin API, its web page and a few plain routes from one HTTP server. Start
 * binds the address, installs Serve as the request handler and blocks until the stop token closes
 * the server. Serve chooses by path first and by method second: Api takes the /api paths, Static
 * the /admin paths, and what remains is GET only. Serve is const, so handlers read the
 * LocalHttpServer fields and keep nothing there between requests.
 */
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "buildinfo.h"
#include "common/device.h"
#include "common/log.h"
#include "common/process.h"
#include "common/settings.h"
#include "common/strutil.h"
#include "localapi/internal.h"
#include "localapi/localapi.h"

extern "C" {
// Each pair marks the start and end of one embedded file; its length is the distance between the
// two addresses, so no terminating zero is needed.
extern const char zv_web_index_begin[], zv_web_index_end[];
extern const char zv_web_script_begin[], zv_web_script_end[];
extern const char zv_web_style_begin[], zv_web_style_end[];
}

namespace zorvane::localapi {

namespace {

const logging::Module kLog{"localapi"};

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers& ApiHeaders() {
  static const Headers h = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,Content-Language,"
       "Content-Type,Expires,Last-Modified,Pragma,FooBar"},
      {"Access-Control-Max-Age", "172800"},
      {"Access-Control-Allow-Credentials", "false"},
  };
  return h;
}

HttpServerResponse NotFound() { return HttpServerResponse{404, "404 page not found"}; }

HttpServerResponse Text(int status, std::string body) { return HttpServerResponse{status, std::move(body)}; }

// The POST routes under /api; nullopt for any other method or path there.
std::optional<HttpServerResponse> Api(const LocalHttpServer& s, const HttpServerRequest& req) {
  if (req.method != "POST") return std::nullopt;
  if (req.path == "/api/device-info") return Text(200, detail::DeviceInfoJson(s, req.stop));
  if (req.path == "/api/ping-nic") return detail::Ping(s, req);
  if (req.path == "/api/get-log") return detail::LogTail(s.Workspace);
  if (req.path == "/api/verify-component") return detail::VerifyComponent(s.Workspace, req.stop);
  return std::nullopt;
}

HttpServerResponse Static(const HttpServerRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return NotFound();
  if (req.path == "/admin") return HttpServerResponse{301, "", "", {{"Location", "/admin/"}}};
  // The bare "/admin" must be answered before this: it is one character shorter than the prefix,
  // and substr would throw. "/admin/app.js" gives "app.js".
  std::string_view name = std::string_view(req.path).substr(std::string_view("/admin/").size());
  // The index is only ever served as the folder itself.
  if (name == "index.html") return HttpServerResponse{301, "", "", {{"Location", "./"}}};
  // This has to follow the index.html redirect; done earlier, "/admin/" would redirect to itself
  // without end.
  if (name.empty()) name = "index.html";
  const detail::WebFile* f = detail::FindWebFile(name);
  if (!f) return HttpServerResponse{404, "404 page not found\n"};
  return HttpServerResponse{200, std::string(f->data), std::string(f->type)};
}

HttpServerResponse StopAdbd() {
  (void)EnableAdbd(false);  // switching off is best effort: the answer is the same
  return Text(200, "");
}

}  // namespace

const detail::WebFile* detail::FindWebFile(std::string_view name) {
  // Static storage keeps the returned pointers valid for the rest of the process.
  static const WebFile files[] = {
      {"index.html", "text/html; charset=utf-8", {zv_web_index_begin, zv_web_index_end}},
      {"app.js", "text/javascript; charset=utf-8", {zv_web_script_begin, zv_web_script_end}},
      {"style.css", "text/css; charset=utf-8", {zv_web_style_begin, zv_web_style_end}},
  };
  for (const auto& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

HttpServerResponse LocalHttpServer::Serve(const HttpServerRequest& req) const {
  // The slash in the prefix keeps a path such as "/apix" out of this branch.
  if (req.path == "/api" || HasPrefix(req.path, "/api/")) {
    auto r = Api(*this, req);
    if (!r) return NotFound();
    // This replaces any headers and content type the route set itself, so its error answers carry
    // them too. The 404 above returns before it.
    r->headers = ApiHeaders();
    r->content_type = "application/json";
    return *r;
  }
  if (req.path == "/admin" || HasPrefix(req.path, "/admin/")) return Static(req);
  if (req.method != "GET") return NotFound();
  if (req.path == "/version") return Text(200, build::Version);
  if (req.path == "/start_adbd") return detail::StartAdbd(req);
  if (req.path == "/stop_adbd") return StopAdbd();
  return NotFound();
}

Result<> LocalHttpServer::Start(std::stop_token stop) const {
  const std::string address = Listen.empty() ? GetSettings().local_api_listen : Listen;
  auto server = HttpServer::ListenTcp(address, HttpServerLimits{kMaxBody, kMaxConns});
  ZTRY(server);
  (*server)->SetFallback([this](const HttpServerRequest& req) { return Serve(req); });
  ZLOG_INFO(kLog, "local server listening on {}", (*server)->address());
  // The accept loop runs on this task's own thread; a stop closes the server, which also
  // tells the requests in flight to end.
  Result<> served;
  {
    // If stop was already requested, the callback runs right here, before Run. Leaving the block
    // waits for a callback still running on another thread, so none can touch the server once it
    // is reset.
    std::stop_callback close(stop, [&] { (*server)->Close(); });
    served = (*server)->Run();
  }
  (*server)->Close();
  // The handler captured this, so no request may outlive the call.
  server->reset();  // waits for the requests in flight
  return served;
}

}  // namespace zorvane::localapi
