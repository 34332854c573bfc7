#include "tavlo/mux/mux.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <mutex>

#include "common/settings.h"
#include "tavlo/rw/object.h"
#include "tavlo/rw/rw.h"

namespace zorvane::tavlo {

uint32_t HashIndicator(std::string_view name) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), d);
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

const uint32_t INDICATOR_FORWARD = HashIndicator("forward");
const uint32_t INDICATOR_SESSION = HashIndicator("session");

Error ErrSessionNotReady() { return Error{kErrSessionNotReadyText}; }
Error ErrInvalidCategory() { return Error{kErrInvalidCategoryText}; }

void uint32MuxHandler::Register(uint32_t indicator, std::shared_ptr<Handler> handler) {
  std::unique_lock l(mu_);
  if (handler) {
    handlers_[indicator] = std::move(handler);
  } else {
    handlers_.erase(indicator);
  }
}

std::shared_ptr<Handler> uint32MuxHandler::Query(uint32_t indicator) const {
  std::shared_lock l(mu_);
  auto it = handlers_.find(indicator);
  return it == handlers_.end() ? nullptr : it->second;
}

// An existing entry is swapped only when it is `old`; a missing entry is filled only when
// no `old` was expected.
bool uint32MuxHandler::Replace(uint32_t indicator, const std::shared_ptr<Handler>& old,
                               std::shared_ptr<Handler> replacement) {
  std::unique_lock l(mu_);
  auto it = handlers_.find(indicator);
  if (it != handlers_.end()) {
    if (it->second != old) return false;
    if (replacement) {
      it->second = std::move(replacement);
    } else {
      handlers_.erase(it);
    }
    return true;
  }
  if (old) return false;
  if (replacement) handlers_[indicator] = std::move(replacement);
  return true;
}

Result<> uint32MuxHandler::Handle(Conn conn) {
  auto ind = ReadUint32Alt(*conn);
  if (!ind) {
    (void)conn->Close();
    return tl::unexpected(ind.error());
  }
  auto h = Query(*ind);  // the lock is released before the handler runs
  if (h) return h->Handle(std::move(conn));
  return conn->Close();
}

Result<Conn> WriteIndicator(Conn conn, uint32_t indicator) {
  if (auto r = WriteUint32(*conn, indicator); !r) {
    (void)conn->Close();
    return tl::unexpected(r.error());
  }
  return conn;
}

Result<Conn> uint32MuxDialer::Dial() {
  auto c = dialer_->Dial();
  if (!c) return c;
  return WriteIndicator(std::move(*c), indicator_);
}

std::string IdentityEncode(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool Identity::IsAgent() const { return Name.rfind(IDENTITY_AGENT_NAME_PREFIX, 0) == 0; }

bool Identity::IsValidAgent() const {
  return Token == IdentityEncode(Name + GetSettings().identity_salt);
}

Identity NewAgentIdentity(const std::string& name) {
  Identity id;
  id.Name = IDENTITY_AGENT_NAME_PREFIX + name;
  id.Token = IdentityEncode(id.Name + GetSettings().identity_salt);
  return id;
}

namespace {

class identityDialer : public Dialer {
 public:
  identityDialer(Identity id, std::shared_ptr<Dialer> dialer,
                 std::map<std::string, std::string> metadata)
      : id_(std::move(id)), dialer_(std::move(dialer)), metadata_(std::move(metadata)) {}

  Result<Conn> Dial() override {
    auto c = dialer_->Dial();
    if (!c) return c;
    Conn conn = std::move(*c);
    auto r = WriteObject(*conn, id_);
    if (r) r = WriteObject(*conn, metadata_);
    if (!r) {
      (void)conn->Close();
      return tl::unexpected(r.error());
    }
    return conn;
  }

 private:
  Identity id_;
  std::shared_ptr<Dialer> dialer_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace

std::shared_ptr<Dialer> NewIdentityDialer(const std::string& name, std::shared_ptr<Dialer> dialer,
                                          std::map<std::string, std::string> metadata) {
  return std::make_shared<identityDialer>(NewAgentIdentity(name), std::move(dialer),
                                          std::move(metadata));
}

}  // namespace zorvane::tavlo
