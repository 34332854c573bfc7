/*
 * Talks to the supervisor: an HTTP POST over TCP or a Unix socket hands it the desired version,
 * and a signal tells it that the session is up.
 */
#include "agent/upgrade_client.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "common/codec_decl.h"
#include "common/http.h"
#include "overseer/overseer.h"
#include "overseer/request.h"

namespace zorvane::agent {

Result<> OverseerHttpClient::SetDesiredVersion(const std::string& uri, const std::string& version) {
  HttpRequest req;
  req.method = "POST";
  if (addressType_ == "unix") {
    // The host only fills the URL here; unix_socket selects the endpoint.
    req.url = "http://unix" + apiPath_;
    req.unix_socket = address_;
  } else {
    req.url = "http://" + address_ + apiPath_;
  }
  req.headers = {"Content-Type: application/json"};
  req.body = EncodeJSON(overseer::OverseerReq{version, uri});
  req.timeout = std::chrono::seconds(10);
  req.max_body = kSmallBodyCap;
  auto resp = HttpDo(req);
  ZTRY(resp);
  if (resp->status > 400) return Errf("response code greather than 400: {}", BodyForLog(resp->body));
  return {};
}

void OverseerHttpClient::SessionUp() {
  // Without the IsSlave check the signal would go to whatever process started the agent.
  if (overseer::IsSlave()) (void)::kill(::getppid(), overseer::SessionUpSignal());  // the master may be gone
}

}  // namespace zorvane::agent
