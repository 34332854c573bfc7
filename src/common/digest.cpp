/*
 * Computes MD5 and SHA-256 through OpenSSL and writes them as lowercase hex. The MD5 functions all
 * feed the Md5 class, which keeps a running context, so a file is hashed in constant memory;
 * SHA-256 takes its input whole.
 */
#include "common/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "common/fd.h"

namespace zorvane {

struct Md5::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr); }
// Defined here because Ctx is complete only in this file, and unique_ptr needs the full type to
// delete it.
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::Update(std::string_view piece) { EVP_DigestUpdate(ctx_->md.get(), piece.data(), piece.size()); }

std::string Md5::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char c : d) {
    // High half first: byte 0x3a becomes "3a".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Md5Hex(std::string_view data) {
  Md5 m;
  m.Update(data);
  return m.Hex();
}

Result<std::string> Md5OfFd(int fd, const std::string& path) {
  Md5 md5;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arrived before any byte was read, so nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(SysError("read", path, errno));
    // Zero is the end of the file; an empty one gives the digest of no bytes.
    if (n == 0) break;
    md5.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return md5.Hex();
}

Result<std::string> Md5OfFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  ZTRY(fd);
  return Md5OfFd(fd->get(), path);
}

}  // namespace zorvane
