// Detached Ed25519 signatures of program files, as `openssl pkeyutl -sign -rawin` makes them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/fd.h"
#include "overseer/master.h"

namespace zorvane::overseer {

namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue and clears the rest, so that a
// leftover cannot be blamed for a later failure. With an empty queue the result is just the given
// text.
std::string OpenSslReason(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The file as one span, paged in by the kernel instead of copied into our memory
// (Ed25519 signs the whole message at once).
class Mapped {
 public:
  // p_ is null before Map and MAP_FAILED after a failed mmap; neither may be unmapped.
  ~Mapped() {
    if (p_ && p_ != MAP_FAILED) ::munmap(p_, n_);
  }
  Result<> Map(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    auto fd = OpenFd(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ZTRY(fd);
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return SysErr("stat", path, errno);
    n_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file gets its own message here.
    if (n_ == 0) return Errf("{} is empty", path);
    // The mapping outlives the descriptor, which closes when Map returns.
    p_ = ::mmap(nullptr, n_, PROT_READ, MAP_PRIVATE, fd->get(), 0);
    if (p_ == MAP_FAILED) return SysErr("mmap", path, errno);
    return {};
  }
  const unsigned char* data() const { return static_cast<const unsigned char*>(p_); }
  size_t size() const { return n_; }

 private:
  void* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace

Result<> VerifySignature(const std::string& path, const std::string& sig, const std::string& public_key_pem) {
  // The BIO reads the caller's string in place without copying it, so the string must outlive it.
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                         BIO_free_all);
  if (!bio) return Err(OpenSslReason("BIO_new_mem_buf"));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                    EVP_PKEY_free);
  if (!key) return Err(OpenSslReason("bad upgrade public key"));
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Err("the upgrade public key is not an Ed25519 key");
  Mapped file;
  ZTRY(file.Map(path));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Err(OpenSslReason("EVP_DigestVerifyInit"));
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                  file.data(), file.size());
  // Only 1 means a match; 0 is a mismatch and a negative value another failure, and both are
  // refused.
  if (ok != 1) return Err(OpenSslReason("signature does not match"));
  return {};
}

}  // namespace zorvane::overseer
