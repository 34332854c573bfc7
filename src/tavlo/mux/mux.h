#pragma once
// Streams carry one conversation each; the first four bytes of a stream name the service
// (a method indicator), and a router hands the stream to the handler registered for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fields.h"
#include "tavlo/rw/stream.h"

namespace zorvane::tavlo::mux {

// A stream of the session or a local socket connection; a handler that receives one owns it.
using Conn = std::shared_ptr<rw::Stream>;

// First four bytes of SHA-256(name), big-endian.
uint32_t HashIndicator(std::string_view name);

// Indicators the library reserves for itself; nothing registers them in the agent.
extern const uint32_t INDICATOR_FORWARD;
extern const uint32_t INDICATOR_SESSION;

inline constexpr const char* kErrSessionNotReadyText = "session not ready";
inline constexpr const char* kErrInvalidCategoryText = "invalid Category";
Error ErrSessionNotReady();
Error ErrInvalidCategory();

class Handler {
 public:
  virtual ~Handler() = default;
  // Takes ownership of conn and closes it when done.
  virtual Result<> Handle(Conn conn) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<Conn> Dial() = 0;
};

class funcHandler : public Handler {
 public:
  explicit funcHandler(std::function<Result<>(Conn)> fn) : fn_(std::move(fn)) {}
  Result<> Handle(Conn conn) override { return fn_(std::move(conn)); }

 private:
  std::function<Result<>(Conn)> fn_;
};

class funcDialer : public Dialer {
 public:
  explicit funcDialer(std::function<Result<Conn>()> fn) : fn_(std::move(fn)) {}
  Result<Conn> Dial() override { return fn_(); }

 private:
  std::function<Result<Conn>()> fn_;
};

// Routes a connection by the indicator in its first four bytes.
class uint32MuxHandler : public Handler {
 public:
  // A null handler removes the entry.
  void Register(uint32_t indicator, std::shared_ptr<Handler> handler);
  std::shared_ptr<Handler> Query(uint32_t indicator) const;
  // Compare-and-swap of the entry (see the routing rules in the .cpp).
  bool Replace(uint32_t indicator, const std::shared_ptr<Handler>& old,
               std::shared_ptr<Handler> replacement);
  // An unknown indicator closes the connection without writing anything back.
  Result<> Handle(Conn conn) override;
  // A connection whose indicator has not arrived within d is closed with the read's timeout
  // (zero: no limit). Set before the router is in use.
  void SetIndicatorTimeout(std::chrono::milliseconds d) { indicator_timeout_ = d; }

 private:
  mutable std::shared_mutex mu_;
  std::map<uint32_t, std::shared_ptr<Handler>> handlers_;
  std::chrono::milliseconds indicator_timeout_{0};
};

// Opens a connection with the wrapped dialer and writes the indicator first.
class uint32MuxDialer : public Dialer {
 public:
  uint32MuxDialer(uint32_t indicator, std::shared_ptr<Dialer> dialer)
      : indicator_(indicator), dialer_(std::move(dialer)) {}
  Result<Conn> Dial() override;

 private:
  uint32_t indicator_;
  std::shared_ptr<Dialer> dialer_;
};

// Writes the indicator's four bytes on conn; on failure closes conn.
Result<Conn> WriteIndicator(Conn conn, uint32_t indicator);

inline constexpr const char* IDENTITY_AGENT_NAME_PREFIX = "agent@";

struct Identity {
  std::string Name;
  std::string Token;

  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &Identity::Name),
                           Field("Token", "token", &Identity::Token));
  }
  bool IsAgent() const;
  bool IsValidAgent() const;
};

// Base64 (standard, padded) of SHA-256(s).
std::string IdentityEncode(std::string_view s);
// Name "agent@<name>", Token over the name and the deployment's identity salt.
Identity NewAgentIdentity(const std::string& name);

// Each Dial dials, then writes the Identity of name and the metadata map as two object
// frames before anything else; no reply is read.
std::shared_ptr<Dialer> NewIdentityDialer(const std::string& name, std::shared_ptr<Dialer> dialer,
                                          std::map<std::string, std::string> metadata);

}  // namespace zorvane::tavlo::mux
