/*
 * Delivers input bytes from a file, through a buffer over another reader, or from memory, all with
 * the same read call. A read may return fewer bytes than asked for, gives 0 at the end of the
 * input and an error text on failure. Each file descriptor has one owning FileReader, which closes
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "fcsv/parser.h"

namespace corv::fcsv {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

}  // namespace

std::expected<FileReader, FcsvError> FileReader::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO without a writer cannot hold the open; only regular files (and
  // folders, whose read fails) are read, so a device cannot feed the parse endlessly.
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(FcsvError::io(errno_text(errno)));
  // From here the reader owns the descriptor, so the error returns below close it too.
  FileReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(FcsvError::io(errno_text(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(FcsvError::io("not a regular file"));
  return reader;
}

// The source is left with -1, so its destructor closes nothing.
FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this check, a self-move would close the descriptor still in use.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> FileReader::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is tried again; other errors end the call.
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

BufferedReader::BufferedReader(ByteReader& inner, std::size_t capacity) : inner_(inner), buffer_(capacity) {}

std::expected<std::size_t, std::string> BufferedReader::read(std::span<char> buffer) {
  if (begin_ == end_) {
    // With the buffer drained, a request at least as large as it skips the extra copy: for 8192
    // bytes of capacity, asking for 8192 goes straight to the inner reader, asking for 100 refills
    // first.
    if (buffer.size() >= buffer_.size()) return inner_.read(buffer);
    auto filled = inner_.read(buffer_);
    if (!filled) return filled;
    begin_ = 0;
    end_ = *filled;
  }
  // Hands out only what is buffered, without refilling to complete a request. An empty refill
  // gives 0, the end of input.
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  if (n != 0) std::memcpy(buffer.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<std::size_t, std::string> MemoryReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), bytes_.size());
  // memcpy needs valid pointers even for zero bytes, and an empty view may hold null.
  if (n != 0) std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

}  // namespace corv::fcsv
