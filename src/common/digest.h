#pragma once
// MD5 computed piece by piece, for data that is streamed (a download) rather than read whole.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvane {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;
  void Update(std::string_view piece);
  // 32 lowercase hexadecimal digits of everything given so far; ends the digest.
  std::string Hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 of bytes as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// MD5 of bytes as 32 lowercase hexadecimal digits.
std::string Md5Hex(std::string_view data);
// MD5 of what is left to read from fd (path names it in errors: "read <path>: ...").
Result<std::string> Md5OfFd(int fd, const std::string& path);
// MD5 of a file's bytes as 32 lowercase hexadecimal digits; errors are the system's texts.
Result<std::string> Md5OfFile(const std::string& path);

}  // namespace zorvane
