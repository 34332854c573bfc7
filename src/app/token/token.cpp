/*
 * Derives an identity request's token from two ids and the configured salt. The joined text is
 * decoded to code points, reversed, encoded again and followed by a fixed digest; a second
 * decoding lets each code point pick one character of the configured alphabet. The same ids and
 * settings give the same token.
 */
#include "app/token/token.h"

#include <algorithm>

#include <openssl/sha.h>

#include "common/settings.h"
#include "common/utf8.h"

namespace zorvane::app::token {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 into code points; every byte outside a well-formed sequence is one U+FFFD.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const unsigned b = static_cast<unsigned char>(s[i]);
    // The lead byte keeps 5, 4 or 3 payload bits and each later byte adds 6: C3 A9 gives 3, then 3
    // << 6 | 0x29 = 0xE9.
    char32_t cp = n == 1 ? b : b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::string PlatformToken(const std::string& supplierID, const std::string& supplierBoxID) {
  std::u32string text = DecodeUtf8(supplierID + supplierBoxID + GetSettings().identity_salt);
  // Reversing code points rather than bytes keeps multi-byte characters intact.
  std::reverse(text.begin(), text.end());
  std::string bytes = EncodeUtf8(text);
  unsigned char empty_digest[SHA256_DIGEST_LENGTH];
  // The digest of no input is the same on every call. Its raw bytes need not be UTF-8, so
  // malformed ones decode to U+FFFD below.
  SHA256(nullptr, 0, empty_digest);
  bytes.append(reinterpret_cast<const char*>(empty_digest), sizeof empty_digest);

  const std::string& alphabet = GetSettings().token_alphabet;
  // Sized in bytes, which are never fewer than the code points. The digest alone adds 32, so the
  // cut below leaves exactly 32.
  std::string buf(bytes.size(), '\0');
  std::u32string cps = DecodeUtf8(bytes);
  for (size_t i = 0; i < cps.size() && i < buf.size(); ++i) buf[i] = alphabet[cps[i] % alphabet.size()];
  buf.resize(std::min<size_t>(buf.size(), 32));
  return buf;
}

}  // namespace zorvane::app::token
