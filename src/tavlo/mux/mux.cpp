/*
 * Routes streams by a four-byte indicator and opens outgoing connections with the prefix their
 * receiver needs. On the way in, uint32MuxHandler reads the indicator, looks up the handler under
 * a shared lock and passes the stream on; on the way out, uint32MuxDialer writes the indicator
 * once its inner dialer has connected. The identity dialer wraps another dialer in the same way
 * but sends a name, a salted token and metadata. When a prefix cannot be read or written, the
 * connection is closed before the error is returned.
 */
#include "tavlo/mux/mux.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <mutex>

#include "common/settings.h"
#include "tavlo/rw/object.h"
#include "tavlo/rw/rw.h"

namespace zorvane::tavlo::mux {

namespace {

// The indicators are computed by static initialisers, so at every start of the executable.
// OpenSSL's first digest sets up its whole provider machinery, which cost more than all the
// rest of a short-lived start; a plain SHA-256 of a short name costs next to nothing.
uint32_t Sha256FirstWord(std::string_view m) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string msg(m);
  // Padding adds a 0x80 byte, zeros up to 56 modulo 64 and the bit length in eight big-endian
  // bytes, so that the loop below sees whole blocks. "forward" has 7 bytes, and 1 + 48 + 8 more
  // make one block of 64; a 56-byte name leaves no room for the length and takes two blocks.
  msg.push_back('\x80');
  while (msg.size() % 64 != 56) msg.push_back('\0');
  const uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
  for (int i = 7; i >= 0; i--) msg.push_back(static_cast<char>(bits >> (i * 8)));
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
      // Read as unsigned, because a signed char of 0x80 or more would set all the higher bits of
      // the word when widened. In "forward" the padding's 0x80 is byte 7, which is b[3] of w[1].
      const auto* b = reinterpret_cast<const unsigned char*>(msg.data() + off + 4 * i);
      w[i] = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    }
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
      uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const uint32_t v[8] = {a, b, c, d, e, f, g, hh};
    // Added to the state, not assigned, so the result depends on each earlier block as well; the
    // sums wrap modulo 2^32.
    for (int i = 0; i < 8; i++) h[i] += v[i];
  }
  return h[0];
}

}  // namespace

uint32_t HashIndicator(std::string_view name) { return Sha256FirstWord(name); }

// Set by dynamic initialisation, so a static initialiser in another source file must not rely on
// these two: it may still see 0.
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

// The caller gets its own shared_ptr, so a handler that is replaced or removed while it serves a
// stream stays alive until that call returns.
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
    // Register and Replace do not store null, so a null old cannot match here and an existing
    // handler is not overwritten by accident. If two callers both expect A, the first installs B
    // and the second finds B and gets false.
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
  const bool limited = indicator_timeout_.count() > 0;
  // Set once as a point in time, so the limit covers the whole indicator and not each byte of it.
  if (limited) conn->SetReadDeadline(rw::Clock::now() + indicator_timeout_);
  auto ind = rw::ReadUint32Alt(*conn);
  // The handler's conversation has its own pace (a terminal may sit idle for hours).
  if (limited) conn->SetReadDeadline(rw::kNoDeadline);
  if (!ind) {
    (void)conn->Close();
    return tl::unexpected(ind.error());
  }
  auto h = Query(*ind);  // the lock is released before the handler runs
  // Ownership of the stream moves to the handler, which runs on this thread, so the call lasts as
  // long as the conversation.
  if (h) return h->Handle(std::move(conn));
  return conn->Close();
}

Result<Conn> WriteIndicator(Conn conn, uint32_t indicator) {
  if (auto r = rw::WriteUint32(*conn, indicator); !r) {
    (void)conn->Close();
    return tl::unexpected(r.error());
  }
  return conn;
}

Result<Conn> uint32MuxDialer::Dial() {
  auto c = dialer_->Dial();
  ZTRY(c);
  return WriteIndicator(std::move(*c), indicator_);
}

std::string IdentityEncode(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // Base64 turns each 3 bytes, or a shorter rest, into 4 characters: 32 digest bytes give 4 * 11 =
  // 44. The extra byte is for the terminating NUL, which EVP_EncodeBlock writes but does not count
  // in n.
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// A backward search from position 0 can match only at the start, so "agent@a" passes and
// "my-agent@a" does not.
bool Identity::IsAgent() const { return Name.rfind(IDENTITY_AGENT_NAME_PREFIX, 0) == 0; }

bool Identity::IsValidAgent() const {
  return Token == IdentityEncode(Name + GetSettings().identity_salt);
}

Identity NewAgentIdentity(const std::string& name) {
  Identity id;
  id.Name = IDENTITY_AGENT_NAME_PREFIX + name;
  // The hash covers the name with its prefix, since IsValidAgent hashes Name as it stands; the two
  // must change together.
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
    ZTRY(c);
    Conn conn = std::move(*c);
    auto r = rw::WriteObject(*conn, id_);
    // The metadata frame follows even when the map is empty, so a successful dial has written two
    // frames.
    if (r) r = rw::WriteObject(*conn, metadata_);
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
  // The token is computed once here and reused by each Dial, so a later change of the salt does
  // not reach dialers already made.
  return std::make_shared<identityDialer>(NewAgentIdentity(name), std::move(dialer),
                                          std::move(metadata));
}

}  // namespace zorvane::tavlo::mux
