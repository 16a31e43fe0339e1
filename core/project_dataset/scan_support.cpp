/*
 * Turns paths and system errors into message text, splits a path at a prefix, and hashes bytes
 * through OpenSSL's EVP interface. Both UTF-8 loops step by the decoder's sequence length, where 0
 * marks an ill-formed sequence. The digest context lives behind a private state, which keeps
 * OpenSSL out of the header, and a failed digest call aborts the process instead of yielding a
 * wrong hash.
 */
#include "core/project_dataset/scan_support.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "core/json/utf8.h"

namespace corv::project_dataset::detail {

namespace fs = std::filesystem;

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t length = json::detail::utf8_sequence(bytes, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    const std::size_t length = json::detail::utf8_sequence(bytes, i, cp);
    if (length != 0) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // The replacement takes three bytes, so the text can outgrow the size reserved above.
      json::detail::append_utf8(text, U'\uFFFD');
      i += json::detail::ill_formed_length(bytes, i);
    }
  }
  return text;
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// Prefix "/a/b" and path "/a/b/c/d" give "c/d"; equal paths give an empty path, which is not the
// same as none.
std::optional<fs::path> relative_below(const fs::path& prefix, const fs::path& path) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // the empty element after a trailing separator
    if (p == path.end() || *p != *q) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because unique_ptr needs the complete State to delete it; State has no destructor
// that would free the context.
Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(const char* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->context, data, size) != 1) std::abort();
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view text) {
  Sha256 digest;
  digest.update(text.data(), text.size());
  return digest.hex();
}

}  // namespace corv::project_dataset::detail
