#pragma once
// Errors are values: every fallible operation returns Result<T>. Error::msg is the exact
// text users and peers see; code keeps the errno (0 when the error is not a system error)
// and kind what a caller may need to tell apart, so that no caller parses text.
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace zorvane {

// Set by the producer of an error that some caller must recognise; kNone otherwise.
enum class ErrKind {
  kNone,
  kTimeout,   // a script run outlived its limit ("timeout")
  kEOF,       // a stream or frame ended ("EOF")
  kTooLarge,  // a frame over the size limit ("too large bytes")
  kExists,    // the server already knows the device ("device already registered")
  kLeftOver,  // a left-over file at a socket's path could not be removed ("remove <path>: ...")
};

struct Error {
  std::string msg;
  int code = 0;
  ErrKind kind = ErrKind::kNone;

  const std::string& message() const { return msg; }
  bool IsNotExist() const { return code == ENOENT; }
  bool IsExist() const { return code == EEXIST; }
  bool Is(ErrKind k) const { return kind == k; }
  // The same code and kind under a new text, which quotes this error: what a caller tests
  // survives every layer that adds context.
  Error Rewrite(std::string text) const { return Error{std::move(text), code, kind}; }
  // Message prefixed the Go way ("prefix: inner").
  Error Wrap(const std::string& prefix) const { return Rewrite(prefix + ": " + msg); }
};

// [[nodiscard]]: a dropped Result is a dropped error. A call whose failure truly does not
// matter says so with (void) and a word on why.
template <class T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline tl::unexpected<Error> Err(std::string msg, int code = 0) {
  return tl::unexpected<Error>(Error{std::move(msg), code});
}

// Returns the error of a failed Result (a call or a variable) from the enclosing function,
// unchanged; an early return that wraps or logs the error is written out instead.
#define ZTRY(expr)                                                                 \
  do {                                                                             \
    if (auto&& ztry_result_ = (expr); !ztry_result_)                               \
      return ::tl::unexpected<::zorvane::Error>(ztry_result_.error());             \
  } while (0)

template <typename... A>
tl::unexpected<Error> Errf(fmt::format_string<A...> f, A&&... a) {
  return tl::unexpected<Error>(Error{fmt::format(f, std::forward<A>(a)...), 0});
}

// A failure caused by `cause`: the format's last "{}" takes the cause's text, the other
// arguments fill the rest; code and kind stay the cause's.
//   return WrapErr(r.error(), "failed to {} process due to: {}", name);
template <typename... A>
tl::unexpected<Error> WrapErr(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... a) {
  return tl::unexpected<Error>(cause.Rewrite(fmt::format(f, std::forward<A>(a)..., cause.msg)));
}

// End of a stream or frame, in Go's io texts that peers and logs expect.
inline constexpr const char* kEOFText = "EOF";
inline constexpr const char* kUnexpectedEOFText = "unexpected EOF";
// A wait or a call given up because its owner stops.
inline constexpr const char* kCanceledText = "context canceled";
inline Error EOFError() { return Error{kEOFText, 0, ErrKind::kEOF}; }
inline bool IsEOF(const Error& e) { return e.Is(ErrKind::kEOF); }

// errno text in the lower-case form that Go prints ("no such file or directory").
std::string ErrnoText(int errnum);

// A system error in the Go os package form: "<op> <path>: <errno text>".
Error SysError(const std::string& op, const std::string& path, int errnum);
inline tl::unexpected<Error> SysErr(const std::string& op, const std::string& path, int errnum) {
  return tl::unexpected<Error>(SysError(op, path, errnum));
}

}  // namespace zorvane

template <>
struct fmt::formatter<zorvane::Error> : fmt::formatter<std::string> {
  auto format(const zorvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.msg, ctx);
  }
};
