#include "overseer/http.h"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "common/codec_decl.h"
#include "common/http.h"
#include "common/log.h"
#include "common/tasks.h"
#include "overseer/request.h"

namespace zorvane::overseer {

namespace {

const logging::Module kLog{"overseer"};

// A download server that stops sending must not hold the checks for good; a whole-transfer
// limit would cut large files on slow links.
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kStallTimeout{60};
constexpr std::chrono::seconds kSignatureTimeout{60};
constexpr size_t kMaxSignatureBytes = 4096;

tl::unexpected<Error> Canceled() { return Err(kCanceledText, ECANCELED); }

// What a download's worker tells the waiting check and the reader.
struct Transfer {
  std::mutex mu;
  std::condition_variable_any cv;
  bool answered = false;  // the status is known: a first piece came, or the transfer ended
  bool done = false;
  long status = 0;
  std::string error_body;  // of an answer other than 200
  bool error_body_cut = false;
  Result<> result;  // of the whole transfer, once done
};

// Hands one piece on: a 200 answer's into the socket the reader reads, another's into
// error_body. False ends the transfer.
bool Deliver(Transfer& t, int out, long status, std::string_view piece) {
  {
    std::lock_guard g(t.mu);
    if (!t.answered) {
      t.answered = true;
      t.status = status;
      t.cv.notify_all();
    }
    if (status != 200) {
      t.error_body_cut = t.error_body.size() + piece.size() > kSmallBodyCap;
      if (!t.error_body_cut) t.error_body.append(piece);
      return !t.error_body_cut;
    }
  }
  while (!piece.empty()) {
    ssize_t n = ::send(out, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;  // the reader is gone, or the transfer was cancelled
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// destroyed: the fetcher's stop, which cancels the transfer wherever its reader is.
void RunTransfer(HttpRequest req, UniqueFd out, std::shared_ptr<Transfer> t, std::stop_source cancel,
                 std::stop_token destroyed) {
  long status = 0;
  Result<HttpResponse> r;
  {
    std::stop_callback link(destroyed, [&cancel] { cancel.request_stop(); });
    // A cancelled transfer may be blocked in a send that nobody reads.
    std::stop_callback unblock(req.stop, [&out] { ::shutdown(out.get(), SHUT_RDWR); });
    req.sink = [&](long st, std::string_view piece) { return Deliver(*t, out.get(), st, piece); };
    r = HttpDo(req, &status);
  }
  out.reset();  // the reader's end of the body
  std::lock_guard g(t->mu);
  if (t->error_body_cut) {
    t->result = Errf("{}: response body larger than {} bytes", HttpRequestText(req.method, req.url), kSmallBodyCap);
  } else if (!r && req.stop.stop_requested()) {
    // Cancelling may also break a send first; the cause is the cancel all the same.
    t->result = Err(fmt::format("{}: {}", HttpRequestText(req.method, req.url), kCanceledText), ECANCELED);
  } else if (!r) {
    t->result = tl::unexpected(r.error());
  }
  if (!t->answered) t->status = status;
  t->answered = t->done = true;
  t->cv.notify_all();
}

// The body of a 200 answer as it arrives, so that the file is never held in memory: a worker
// runs the request and writes the pieces into a socket pair whose other end this reads.
class BodyReader : public Reader {
 public:
  BodyReader(UniqueFd in, std::shared_ptr<Transfer> t, std::stop_source cancel)
      : in_(std::move(in)), t_(std::move(t)), cancel_(std::move(cancel)) {}
  ~BodyReader() override {
    cancel_.request_stop();
    in_.reset();
    JoinOther(worker_, "a download's worker");
  }

  void Start(HttpRequest req, UniqueFd out, std::stop_token destroyed) {
    worker_ = std::thread(RunTransfer, std::move(req), std::move(out), t_, cancel_, std::move(destroyed));
  }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(in_.get(), buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Err(ErrnoText(errno), errno);
      if (r > 0) return static_cast<size_t>(r);
      JoinOther(worker_, "a download's worker");
      std::lock_guard g(t_->mu);
      if (!t_->result) return tl::unexpected(t_->result.error());
      return 0;
    }
  }

 private:
  UniqueFd in_;
  std::shared_ptr<Transfer> t_;
  std::stop_source cancel_;  // the reader dropped, or the fetcher destroyed
  std::thread worker_;
};

}  // namespace

HTTP::~HTTP() { Destroy(); }

void HTTP::ApplyDefaults() {
  if (AddressType.empty()) AddressType = "tcp";
  if (Address.empty()) Address = ":20111";
  if (Api.empty()) Api = "/upgrade";
  if (Interval.count() <= 0) Interval = std::chrono::seconds(60);
}

Result<> HTTP::Init() {
  ApplyDefaults();
  if (AddressType != "unix") return Errf("upgrade endpoint must be a unix socket, not {}", AddressType);
  auto server = HttpServer::ListenUnix(Address);
  ZTRY(server);
  (*server)->Handle(Api, [this](const HttpServerRequest& r) { return Serve(r); });
  (*server)->Serve([](const Error& e) { ZLOG_ERROR(kLog, "overseer sock stop, {}", e.msg); });
  std::lock_guard g(mu_);
  server_ = std::move(*server);
  return {};
}

void HTTP::Destroy() {
  stop_.request_stop();
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard g(mu_);
    server = std::move(server_);
  }
  server.reset();  // outside the lock: it waits for handlers, which take it
}

HttpServerResponse HTTP::Serve(const HttpServerRequest& req) {
  if (!req.body) return {400, fmt::format("get body failed ({})", req.body.error().msg)};
  auto body = DecodeJSON<OverseerReq>(*req.body);
  if (!body) return {500, fmt::format("parse body failed ({})", body.error().msg)};
  if (body->Version.empty() || body->URI.empty()) return {400, kNeedBothText};
  {
    std::lock_guard g(mu_);
    desireVersion_ = body->Version;
    downloadUrl_ = body->URI;
  }
  // What the next check acts on, for the operator reading the log.
  ZLOG_INFO(kLog, "desired version {} from {} stored", body->Version, body->URI);
  return {200, kSetSuccessText};
}

HTTP::Desired HTTP::Stored() {
  std::lock_guard g(mu_);
  return Desired{desireVersion_, downloadUrl_};
}

bool HTTP::Pause(bool no_delay, const std::stop_token& cancel) {
  bool wait = false;
  {
    std::lock_guard g(mu_);
    wait = delay_ && !no_delay;
    delay_ = true;
  }
  if (wait) {
    std::stop_source either;
    std::stop_callback destroyed(stop_.get_token(), [&either] { either.request_stop(); });
    std::stop_callback cancelled(cancel, [&either] { either.request_stop(); });
    SleepFor(Interval, either.get_token(), clock.get());
  }
  return !stop_.stop_requested() && !cancel.stop_requested();
}

Result<CheckFetchResp> HTTP::CheckFetch(const CheckFetchReq& req) {
  if (!Pause(req.NoDelay, req.cancel)) {
    if (stop_.stop_requested()) return Canceled();
    return CheckFetchResp{};
  }
  const Desired want = Stored();
  CheckFetchResp resp;
  if (want.version == Version) {
    ZLOG_INFO(kLog, "same version: {}", want.version);
    return resp;
  }
  if (want.version.empty() || want.url.empty() || want.url == "nil") {
    ZLOG_INFO(kLog, "desireVersion={}, downloadUrl={}", want.version, want.url);
    return resp;
  }
  resp.NeedUpdate = true;
  resp.UseCache = want.version == req.CacheVersion;
  resp.signature = [this, url = want.url] { return GetSignature(url + ".sig"); };
  auto body = Get(want.url);
  ZTRY(body);
  resp.reader = std::move(*body);
  return resp;
}

Result<std::unique_ptr<Reader>> HTTP::Fetch() {
  if (!Pause(false, {})) return Canceled();
  const Desired want = Stored();
  if (want.version == Version || want.version.empty() || want.url.empty() || want.url == "nil") {
    return std::unique_ptr<Reader>();
  }
  return Get(want.url);
}

Result<std::unique_ptr<Reader>> HTTP::Get(const std::string& url) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Errf("get download url failed (socketpair: {})", ErrnoText(errno));
  }
  UniqueFd in(sv[0]), out(sv[1]);
  auto t = std::make_shared<Transfer>();
  std::stop_source cancel;
  HttpRequest req;
  req.url = url;
  req.connect_timeout = kConnectTimeout;
  req.stall_timeout = kStallTimeout;
  req.follow_redirects = true;
  req.stop = cancel.get_token();
  auto reader = std::make_unique<BodyReader>(std::move(in), t, cancel);
  reader->Start(std::move(req), std::move(out), stop_.get_token());

  std::unique_lock lk(t->mu);
  const std::stop_token cancelled = cancel.get_token();
  if (!t->cv.wait(lk, cancelled, [&] { return t->answered; })) return Canceled();
  if (t->status == 200) return std::unique_ptr<Reader>(std::move(reader));
  if (!t->cv.wait(lk, cancelled, [&] { return t->done; })) return Canceled();
  if (!t->result && t->status == 0) return WrapErr(t->result.error(), "get download url failed ({})");
  if (!t->result) return WrapErr(t->result.error(), "read response body failed ({})");
  return Errf("request download url ({}) failed code ({}) err ({})", url, t->status, BodyForLog(t->error_body));
}

// A detached signature is a few dozen bytes: anything much larger is not one.
Result<std::string> HTTP::GetSignature(const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.connect_timeout = kConnectTimeout;
  req.timeout = kSignatureTimeout;
  req.follow_redirects = true;
  req.max_body = kMaxSignatureBytes;
  req.stop = stop_.get_token();
  auto r = HttpDo(req);
  ZTRY(r);
  if (r->status != 200) return Errf("request signature ({}) failed code ({})", url, r->status);
  return std::move(r->body);
}

}  // namespace zorvane::overseer
