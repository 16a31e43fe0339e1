// The one sequential read of an inspected file: every byte into a SHA-256 digest, the window kept.

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/inspection.h"

namespace corv::files::inspection {
namespace {

// Reads an open file once from its start, passing each chunk to a SHA-256 digest and to a
// collector that keeps the head and tail bytes. The size in the caller's metadata decides how much
// is kept and is the limit for the running byte count. The kept bytes are inspected only after the
// count matches and a second fstat equals that metadata, so a change noticed on the way gives a
// ReadError and no digest.
constexpr std::string_view kSizeChanged = "file size changed while Scan files was reading it";
constexpr std::string_view kMetadataChanged = "file metadata changed while Scan files was reading it";

ReadError os_error(int code) { return {ReadError::Kind::os, code, std::strerror(code)}; }

std::unexpected<ReadError> changed(ReadError::Kind kind, std::string_view text) {
  return std::unexpected(ReadError{kind, 0, std::string(text)});
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) std::abort();
  }
  void update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(context_.get(), data, size) != 1) std::abort();
  }
  // Finalizes the context, so it may be called only once and after the last update.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) std::abort();
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += kDigits[digest[i] >> 4];
      text += kDigits[digest[i] & 0x0F];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// Keeps the first bytes up to the head's capacity and, for a large file, the last kTailBytes bytes.
class WindowCollector {
 public:
  // The smallest large file has 200,001 bytes, exactly head plus tail, so the two parts can touch
  // but not share a byte.
  explicit WindowCollector(std::uint64_t expected) : large_(expected > kSmallFileLimit) {
    head_.reserve(large_ ? kHeadBytes : static_cast<std::size_t>(expected));
    if (large_) tail_.reserve(kTailBytes);
  }

  void add(const char* data, std::size_t size) {
    if (!large_) {
      head_.append(data, size);
      return;
    }
    // Once the head is full the room left is 0 and this appends nothing.
    head_.append(data, std::min(size, kHeadBytes - head_.size()));
    if (size >= kTailBytes) {
      tail_.assign(data + size - kTailBytes, kTailBytes);
      return;
    }
    // Drops just enough of the oldest bytes: with 65,536 held and 65,536 arriving, 31,071 go and
    // 34,465 stay, making 100,001. As size is below kTailBytes here, overflow cannot exceed what
    // is held.
    const std::size_t overflow = tail_.size() + size > kTailBytes ? tail_.size() + size - kTailBytes : 0;
    tail_.erase(0, overflow);
    tail_.append(data, size);
  }

  InspectionWindow take() {
    InspectionWindow window{std::move(head_), std::nullopt};
    if (large_) window.tail = std::move(tail_);
    return window;
  }

 private:
  bool large_;
  std::string head_;
  std::string tail_;
};

// Clamps instead of wrapping, so an overflowing total cannot look small beside the expected size.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

bool ReadError::not_found() const { return kind == Kind::os && os_code == ENOENT; }
bool ReadError::permission_denied() const { return kind == Kind::os && (os_code == EACCES || os_code == EPERM); }

std::expected<FileMetadata, ReadError> metadata_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  FileMetadata metadata;
  metadata.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    metadata.mtime_seconds = st.st_mtim.tv_sec;
    metadata.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return metadata;
}

std::expected<InspectedFile, ReadError> read_and_inspect_file(int fd, const FileMetadata& metadata) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  const std::uint64_t expected = metadata.size;
  Sha256 digest;
  WindowCollector window(expected);
  std::vector<char> buffer(kReadChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read delivered no bytes, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    const auto count = static_cast<std::size_t>(n);
    total = saturating_add(total, count);
    // Growth stops the read before the extra chunk is hashed or kept, which also holds a small
    // file's head to its reserved size.
    if (total > expected) return changed(ReadError::Kind::invalid_data, kSizeChanged);
    digest.update(buffer.data(), count);
    window.add(buffer.data(), count);
  }
  // Only a shorter file gets here, since a longer one has already returned.
  if (total != expected) return changed(ReadError::Kind::unexpected_eof, kSizeChanged);
  const auto after = metadata_of(fd);
  if (!after) return std::unexpected(after.error());
  // Catches a rewrite that kept the size but moved the modification time.
  if (*after != metadata) return changed(ReadError::Kind::invalid_data, kMetadataChanged);

  const InspectionWindow kept = window.take();
  auto inspection = inspect_window(kept);
  // A failed inspection is still returned as a value, beside the digest.
  return InspectedFile{digest.hex(), std::move(inspection)};
}

}  // namespace corv::files::inspection
