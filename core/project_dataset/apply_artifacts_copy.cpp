// Copies, backups, displacement and comparison of the files a Dataset publication relies on.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/platform/fs.h"
#include "core/project_control/project_control.h"
#include "core/project_dataset/apply_artifacts.h"
#include "core/project_dataset/apply_artifacts_testing.h"
#include "core/project_dataset/scan_support.h"

namespace corv::apply_marker {

namespace support = project_dataset::detail;

namespace fs = std::filesystem;
using support::os_error_text;
using support::path_text;
using platform::UniqueFd;

namespace testing {
namespace {
// While this is null, `reached` does nothing, so a process that installs no hook runs the copy
// steps unchanged.
CopyStepHook copy_step_hook = nullptr;
}  // namespace
void set_copy_step_hook(CopyStepHook hook) { copy_step_hook = hook; }
}  // namespace testing

namespace {

// The one block size for both copy loops, the digest loop and the comparison. The buffers are heap
// vectors of this size, so memory use does not grow with the size of a database.
constexpr std::size_t kBlockBytes = 65'536;

// Called only from `install_copy`, so the plain and the fingerprinted copy pass the same two
// points in the same order.
void reached(testing::CopyStep step, const fs::path& target) {
  if (testing::copy_step_hook != nullptr) testing::copy_step_hook(step, target);
}

JsonFileError io_error(std::string message, const fs::path& path) {
  return JsonFileError::coded("io_error", std::move(message), path);
}

// Makes the ground ready for a copy. An existing directory is no error for `create_directories`,
// and a bare file name has no parent, which leaves `ec` clear. Removing the leftover sibling
// matters because the later open uses `O_NOFOLLOW` and sets permission bits only on a file it
// creates: a stale link would fail the open, and a stale file would keep its old mode.
std::expected<void, JsonFileError> prepare_target(const fs::path& target, const fs::path& temp) {
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return std::unexpected(io_error(
        "failed to create directory " + path_text(target.parent_path()) + ": " + os_error_text(ec.value()),
        target.parent_path()));
  }
  return project_control::remove_file_if_exists(temp);
}

// The common end of both copies. `temp` must be complete, synced and closed by now: once the move
// has happened, a crash must not expose a target whose bytes never reached the disk. If confirming
// the directory fails, the error is returned although the target already holds the new content.
std::expected<void, JsonFileError> install_copy(const fs::path& temp, const fs::path& target) {
  reached(testing::CopyStep::temporary_synced, target);
  if (auto replaced = project_control::replace_file(temp, target); !replaced) return replaced;
  reached(testing::CopyStep::target_replaced, target);
  return project_control::confirm_directory(platform::containing_directory(target));
}

// Reads up to `size` bytes, repeating short reads; fewer only at the end of the file.
std::expected<std::size_t, int> read_full(int fd, char* data, std::size_t size) {
  // Counts the bytes gathered so far across reads. With a request of 65536, reads of 40000 and
  // 25536 fill the block and answer 65536; a read of 0 ends the loop early with what is there. An
  // interrupted read is repeated at the same offset, while any other error discards the partial
  // count.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Streams `source` into the open `temp`, feeding the digest; failures carry the paths concerned.
std::expected<void, JsonFileError> stream_backup(int in, int out, const fs::path& source, const fs::path& temp,
                                                 support::Sha256& digest) {
  // The buffer is reused for each block, so only its first `*n` bytes are valid in a given round.
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    const auto n = read_full(in, buffer.data(), buffer.size());
    if (!n) {
      return std::unexpected(
          io_error("failed to read " + path_text(source) + " for backup: " + os_error_text(n.error()), source));
    }
    // Zero bytes is the only sign of the end. A source of 70000 bytes gives blocks of 65536 and
    // 4464, then 0; an empty source ends at once and leaves the digest of no bytes.
    if (*n == 0) return {};
    // The digest and the write take the same buffer, so the fingerprint describes the bytes put
    // into the copy even if the source changes during the pass.
    digest.update(buffer.data(), *n);
    if (auto written = platform::write_all(out, std::string_view(buffer.data(), *n)); !written) {
      return std::unexpected(
          io_error("failed to write backup " + path_text(temp) + ": " + os_error_text(written.error().code), temp));
    }
  }
}

// The system's error of the step of a copy that failed, and whether that step was flushing the copy.
struct CopyFailure {
  // Holds the errno value, taken at the failing call, because later calls such as closing a
  // descriptor may overwrite `errno`.
  int code;
  bool syncing = false;
};

// Copies the bytes of the regular file `source` (links followed) into `temp` (created or truncated,
// with the source's permission bits) and flushes them to disk. A failure is the system's own error of
// the step that failed: a library copy reports a copy cut short by a full disk as an I/O error.
std::expected<void, CopyFailure> copy_contents(const fs::path& source, const fs::path& temp) {
  // Non-blocking, so a FIFO there cannot stall the copy; only a regular file is copied.
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // `open` follows links here, so a link to a regular file is copied as that file's content.
  if (!in.valid()) return std::unexpected(CopyFailure{errno});
  struct stat st {};
  // The open descriptor is inspected and not the path, so the type check and the permission bits
  // belong to the very file that is read below.
  if (::fstat(in.get(), &st) != 0) return std::unexpected(CopyFailure{errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(CopyFailure{ENOTSUP});
  // The mode applies only when the file is created and is still narrowed by the process umask.
  // `O_NOFOLLOW` makes the open fail on a link at the temporary name instead of writing through
  // it.
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out.valid()) return std::unexpected(CopyFailure{errno});
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    const auto n = read_full(in.get(), buffer.data(), buffer.size());
    if (!n) return std::unexpected(CopyFailure{n.error()});
    if (*n == 0) break;
    if (auto written = platform::write_all(out.get(), std::string_view(buffer.data(), *n)); !written) {
      return std::unexpected(CopyFailure{written.error().code});
    }
  }
  // Must come before the close and before the caller's move. This is the only failure that sets
  // `syncing`, which gives `copy_file_durable` its separate sync message.
  if (::fsync(out.get()) != 0) return std::unexpected(CopyFailure{errno, true});
  // Closed by hand because some file systems report a delayed write error only here, and the
  // destructor could not return it.
  if (auto closed = out.close(); !closed) return std::unexpected(CopyFailure{closed.error().code});
  return {};
}

JsonFileError inspect_failure(const fs::path& path, int code) {
  return io_error("failed to inspect " + path_text(path) + ": " + os_error_text(code), path);
}

// lstat of `path`: none when missing.
std::expected<std::optional<platform::EntryInfo>, JsonFileError> entry_or_none(const fs::path& path) {
  // Separates three answers: an entry, an empty optional for a missing name, and an error for
  // anything else. A permission failure therefore never passes for an absent file in
  // `displace_final_artifact`.
  auto info = platform::entry_info(path);
  if (info) return std::optional(*info);
  if (info.error().not_found()) return std::optional<platform::EntryInfo>();
  return std::unexpected(inspect_failure(path, info.error().code));
}

// Tests by exclusion: a directory or a link answers false and every other kind answers true. The
// caller must have removed a spill directory beforehand.
bool is_regular(const platform::EntryInfo& info) {
  return info.kind != platform::EntryKind::directory && info.kind != platform::EntryKind::symlink;
}

// Stands an empty file in for a missing records file. It is created at the live name and then
// moved, so a crash between the two leaves an empty regular file there, which a repeated
// displacement simply moves on. `O_EXCL` makes the create fail if a file has appeared since the
// caller looked, so real content is not taken for a sentinel.
std::expected<void, JsonFileError> place_absence_sentinel(const fs::path& final_path, const fs::path& displaced) {
  UniqueFd fd(::open(final_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) {
    return std::unexpected(io_error(
        "failed to create records-absence sentinel " + path_text(final_path) + ": " + os_error_text(errno), final_path));
  }
  // Synced before the rename, so that the displaced name does not become durable ahead of the file
  // behind it.
  if (::fsync(fd.get()) != 0) {
    return std::unexpected(io_error(
        "failed to sync records-absence sentinel " + path_text(final_path) + ": " + os_error_text(errno), final_path));
  }
  if (auto closed = fd.close(); !closed) {
    return std::unexpected(io_error("failed to sync records-absence sentinel " + path_text(final_path) + ": " +
                                        os_error_text(closed.error().code),
                                    final_path));
  }
  return project_control::rename_durable_no_replace(final_path, displaced);
}

// A live records file that is a directory (other than the spill area) or a link is never removed:
// a side that wants the file absent stops here and leaves it as it is.
JsonFileError not_regular_final(const fs::path& final_path) {
  return JsonFileError::coded("apply_marker_mixed_sides",
                              "final records artifact is not a regular file: " + path_text(final_path), final_path);
}

// A spill directory left at a live records file's name holds no database content: it is removed so
// that the name can be displaced like a missing file.
std::expected<void, JsonFileError> remove_spill_directory(const fs::path& path) {
  // `remove_all` reports no error for a path that is already gone. If it fails midway, the entries
  // already deleted stay deleted and a repeat continues with the rest.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    return std::unexpected(
        io_error("failed to remove directory " + path_text(path) + ": " + os_error_text(ec.value()), path));
  }
  return {};
}

}  // namespace

// Every return before `install_copy` leaves the target untouched, though the temporary sibling may
// remain until the next copy to the same target removes it. Both error texts below carry the
// temporary path, even when the step that failed was reading the source.
std::expected<void, JsonFileError> copy_file_durable(const fs::path& source, const fs::path& target) {
  const fs::path temp = copy_temporary_path(target);
  if (auto prepared = prepare_target(target, temp); !prepared) return prepared;
  if (auto copied = copy_contents(source, temp); !copied) {
    const CopyFailure failure = copied.error();
    if (failure.syncing) {
      return std::unexpected(io_error("failed to sync copied file " + path_text(temp) + ": " + os_error_text(failure.code), temp));
    }
    return std::unexpected(io_error(
        "failed to copy " + path_text(source) + " to " + path_text(temp) + ": " + os_error_text(failure.code), temp));
  }
  return install_copy(temp, target);
}

// Unlike the plain copy, it creates the file with mode 0644 before the umask and does not carry
// over the source's permission bits. Its errors also tell a source failure from a backup failure
// by the path they carry.
std::expected<MarkerFingerprint, JsonFileError> copy_file_with_fingerprint(const fs::path& source,
                                                                           const fs::path& target) {
  const fs::path temp = copy_temporary_path(target);
  if (auto prepared = prepare_target(target, temp); !prepared) return std::unexpected(prepared.error());
  const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return std::unexpected(
        io_error("failed to open " + path_text(source) + " for backup: " + os_error_text(errno), source));
  }
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) {
    return std::unexpected(io_error("failed to create backup " + path_text(temp) + ": " + os_error_text(errno), temp));
  }
  support::Sha256 digest;
  if (auto streamed = stream_backup(in.get(), out.get(), source, temp, digest); !streamed) {
    return std::unexpected(streamed.error());
  }
  if (::fsync(out.get()) != 0) {
    return std::unexpected(io_error("failed to sync copied file " + path_text(temp) + ": " + os_error_text(errno), temp));
  }
  if (auto closed = out.close(); !closed) {
    return std::unexpected(
        io_error("failed to flush backup " + path_text(temp) + ": " + os_error_text(closed.error().code), temp));
  }
  // The digest is handed out only after the copy is installed and its directory confirmed, so a
  // returned fingerprint belongs to a file that is in place.
  if (auto installed = install_copy(temp, target); !installed) return std::unexpected(installed.error());
  return MarkerFingerprint{"sha256", digest.hex()};
}

// The old backup goes first. Otherwise a wal saved by an earlier run would survive next to a new
// main file when the live database has no wal now, and the set would mix two states.
std::expected<MarkerRecordsDbArtifacts, JsonFileError> backup_records_db(const fs::path& control_dir,
                                                                         const fs::path& backup_db_path) {
  if (auto removed = project_control::remove_records_db_files(backup_db_path); !removed) {
    return std::unexpected(removed.error());
  }
  // `live`, `backups` and `proofs` share one index, so entry 1 is the wal in all three.
  const auto live = project_control::records_db_artifact_paths(control_dir / project_control::kRecordsDbFileName);
  const auto backups = project_control::records_db_artifact_paths(backup_db_path);
  // An entry the loop skips keeps its default proof, which stands for an absent file.
  std::array<MarkerArtifactProof, 3> proofs;
  for (std::size_t i = 0; i < live.size(); ++i) {
    struct stat st {};
    // `stat` follows links: a link to a regular file is backed up by content, and a dangling link
    // gives `ENOENT` and counts as absent.
    if (::stat(live[i].c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error("failed to inspect records database artifact " + path_text(live[i]) +
                                          " for backup: " + os_error_text(errno),
                                      live[i]));
    }
    if (S_ISDIR(st.st_mode)) {
      if (project_control::is_spill_area(live[i])) continue;  // nothing to keep
      return std::unexpected(not_regular_final(live[i]));
    }
    auto fingerprint = copy_file_with_fingerprint(live[i], backups[i]);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    proofs[i] = MarkerArtifactProof{true, std::move(*fingerprint)};
  }
  // Each copy has confirmed its own directory; this call also covers a run in which no live file
  // existed and nothing was copied.
  if (auto confirmed = project_control::confirm_directory(control_dir); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  return MarkerRecordsDbArtifacts{proofs[0], proofs[1], proofs[2]};
}

// Decides by which of the two names exists. Only final: it is moved. Only displaced: the step was
// done before. Neither: a sentinel is made. Both: it stops, since it cannot tell which one to
// keep. The entries are read without following links, so a link is seen as a link.
std::expected<void, JsonFileError> displace_final_artifact(const fs::path& final_path, const fs::path& displaced) {
  auto final_entry = entry_or_none(final_path);
  if (!final_entry) return std::unexpected(final_entry.error());
  auto displaced_entry = entry_or_none(displaced);
  if (!displaced_entry) return std::unexpected(displaced_entry.error());
  // Handled before the other cases, so that a spill directory beside an already displaced file
  // does not count as both names existing.
  if (*final_entry && (*final_entry)->kind == platform::EntryKind::directory &&
      project_control::is_spill_area(final_path)) {
    if (auto removed = remove_spill_directory(final_path); !removed) return removed;
    // The snapshot is updated by hand to match the disk; from here on the name is treated as
    // missing.
    final_entry->reset();
  }
  if (*final_entry && *displaced_entry) {
    return std::unexpected(JsonFileError::coded("apply_cleanup_pending",
                                                "both the final records artifact and its cleanup-only displaced name "
                                                "exist: " +
                                                    path_text(final_path) + " and " + path_text(displaced),
                                                final_path));
  }
  // The final name is known to be free here. A regular displaced file, sentinel or real, is
  // accepted as the finished step without looking at its content.
  if (*displaced_entry) {
    if (is_regular(**displaced_entry)) return {};
    return std::unexpected(JsonFileError::coded(
        "apply_cleanup_pending", "displaced final records artifact is not a regular file: " + path_text(displaced),
        displaced));
  }
  if (*final_entry) {
    if (!is_regular(**final_entry)) return std::unexpected(not_regular_final(final_path));
    // The move refuses an existing target, which covers a displaced name that appears after the
    // check above.
    return project_control::rename_durable_no_replace(final_path, displaced);
  }
  return place_absence_sentinel(final_path, displaced);
}

std::expected<bool, JsonFileError> files_have_same_content(const fs::path& a, const fs::path& b) {
  const UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fa.valid()) return std::unexpected(JsonFileError::io(os_error_text(errno)));
  const UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fb.valid()) return std::unexpected(JsonFileError::io(os_error_text(errno)));
  struct stat sa {}, sb {};
  // The second `fstat` runs only if the first succeeded, so `errno` belongs to the call that
  // failed.
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) {
    return std::unexpected(JsonFileError::io(os_error_text(errno)));
  }
  // Unequal lengths settle the answer without reading any content.
  if (sa.st_size != sb.st_size) return false;
  std::vector<char> left(kBlockBytes), right(kBlockBytes);
  // Counts down from the length seen at `fstat`. For 70000 bytes it compares 65536 and then 4464;
  // for two empty files the loop does not run and the answer is true.
  for (auto remaining = static_cast<std::uint64_t>(sa.st_size); remaining > 0;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockBytes));
    const auto got_a = read_full(fa.get(), left.data(), want);
    const auto got_b = read_full(fb.get(), right.data(), want);
    if (!got_a || !got_b) return std::unexpected(JsonFileError::io(os_error_text(!got_a ? got_a.error() : got_b.error())));
    // A file that became shorter after `fstat` is an error and not a difference, because the
    // comparison could not be completed.
    if (*got_a != want || *got_b != want) return std::unexpected(JsonFileError::io("failed to fill whole buffer"));
    // Only `want` bytes are compared, since after a shorter last block the rest of each buffer
    // still holds bytes of the block before.
    if (!std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(want), right.begin())) return false;
    remaining -= want;
  }
  return true;
}

}  // namespace corv::apply_marker
