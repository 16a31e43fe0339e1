/*
 * Packs a log file into a zstd archive by streaming it through fixed-size buffers, so memory use
 * does not grow with the file. Data goes from read_some through encode_chunk to write_all, and the
 * end of input closes the frame. The output grows under a temporary name and takes the archive
 * name only after its descriptor closed without error. The source stays in place for the caller to
 * delete.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/operation_log/log_files.h"

namespace corv::operation_log::detail {
namespace {

constexpr int kCompressionLevel = 3;

struct CctxFree {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};
using Cctx = std::unique_ptr<ZSTD_CCtx, CctxFree>;

Cctx make_encoder() {
  Cctx cctx(ZSTD_createCCtx());
  if (!cctx) return nullptr;
  // The checksum lets a decoder notice damaged content. If either setting is refused, the
  // unique_ptr frees the context on return.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kCompressionLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1))) {
    return nullptr;
  }
  return cctx;
}

// Reads up to `buffer.size()` bytes, retrying interruptions; -1 on error, 0 at the end.
ssize_t read_some(int fd, std::vector<char>& buffer) {
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Feeds `chunk` to the encoder (ending the frame when `last`) and writes what it produces.
bool encode_chunk(ZSTD_CCtx* cctx, ZSTD_inBuffer chunk, bool last, std::vector<char>& out, int out_fd) {
  const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
  while (true) {
    ZSTD_outBuffer produced{out.data(), out.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(cctx, &produced, &chunk, mode);
    if (ZSTD_isError(remaining)) return false;
    if (!write_all(out_fd, {out.data(), produced.pos})) return false;
    // Before the end a consumed chunk is enough, as zstd may hold output back for later calls. At
    // the end only 0 remaining means the frame is completely written, which can take several
    // rounds of `out`.
    const bool done = last ? remaining == 0 : chunk.pos == chunk.size;
    if (done) return true;
  }
}

bool stream_compress(int in_fd, int out_fd) {
  Cctx cctx = make_encoder();
  if (!cctx) return false;
  std::vector<char> in(ZSTD_CStreamInSize());
  std::vector<char> out(ZSTD_CStreamOutSize());
  while (true) {
    const ssize_t got = read_some(in_fd, in);
    if (got < 0) return false;
    const bool last = got == 0;
    // The empty read at the end must go through too, because it ends the frame; an empty source
    // thus becomes an empty frame.
    if (!encode_chunk(cctx.get(), {in.data(), static_cast<std::size_t>(got), 0}, last, out, out_fd)) return false;
    if (last) return true;
  }
}

bool write_archive(const std::filesystem::path& source, const std::filesystem::path& temporary) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return false;
  if (!stream_compress(in.get(), out.get())) return false;
  return out.close();
}

}  // namespace

bool compress_to_archive(const std::filesystem::path& source, const std::filesystem::path& temporary,
                         const std::filesystem::path& archive) {
  if (write_archive(source, temporary) && ::rename(temporary.c_str(), archive.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace corv::operation_log::detail
