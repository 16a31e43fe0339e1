/*
 * Observes one project file and reports its size, modification time, SHA-256 and inspection facts,
 * or a structured problem. `observe_project_file` first resolves links and checks that the target
 * lies below the project root, is in scope, and has exactly the key that was asked for; then
 * `read_resolved_file` opens, hashes and inspects it. Both work on one `Observation`, whose
 * finishing calls move the result out, so each route may finish it once. Trouble with the file
 * itself comes back as an ordinary observation, while the error side is used when the resolved
 * path yields no key. A separate function hashes a file by path without these checks.
 */
#include "core/project_dataset/observation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/files/inspection.h"
#include "core/project_control/project_paths.h"
#include "core/project_control/project_state.h"
#include "core/project_dataset/observation_testing.h"
#include "core/project_dataset/scan_support.h"

namespace corv::observe {

namespace support = project_dataset::detail;

namespace fs = std::filesystem;
namespace inspection = files::inspection;
using files::DiagnosticStage;
using files::StructuredIssueWire;
using scan_cache::FilesystemEvidence;

namespace testing {
namespace {
OpenedHook opened_hook = nullptr;
}  // namespace
// The hook is a plain global pointer, so it must not be changed while another thread is observing
// a file. Passing null removes it.
void set_opened_hook(OpenedHook hook) { opened_hook = hook; }
}  // namespace testing

FilesystemEvidence evidence_of(const struct stat& st) {
  FilesystemEvidence evidence;
  evidence.size_bytes = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are set together or not at all: a time before 1970 leaves both at
  // their defaults, while the size is still recorded.
  if (st.st_mtim.tv_sec >= 0) {
    evidence.mtime_unix_seconds = st.st_mtim.tv_sec;
    evidence.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  }
  return evidence;
}

namespace {

FilesystemEvidence evidence_of(const inspection::FileMetadata& metadata) {
  return {metadata.size, metadata.mtime_seconds, metadata.mtime_nanos};
}

bool is_permission_error(int code) { return code == EACCES || code == EPERM; }

// The code of a failure to open or read the file: the read-failure rule.
std::string read_failure_code(int code) {
  // At this stage the path had already resolved, so ENOENT means the file went away in between;
  // hence a code different from the "not_found" of resolution.
  if (code == ENOENT) return "not_found_during_read";
  if (is_permission_error(code)) return "permission_denied";
  return "io_error";
}

std::string read_failure_code(const inspection::ReadError& error) {
  if (error.not_found()) return "not_found_during_read";
  if (error.permission_denied()) return "permission_denied";
  return "io_error";
}

std::string read_error_text(const inspection::ReadError& error) {
  // Only failures of the `os` kind have a system error number to turn into text; the others bring
  // their own message.
  return error.kind == inspection::ReadError::Kind::os ? support::os_error_text(error.os_code) : error.message;
}

// The observation being built: the time texts are fixed when it starts.
class Observation {
 public:
  explicit Observation(std::string now) {
    // The text is copied here and moved on the next line, so the two assignments cannot be swapped
    // as they stand.
    result_.observed_at = now;
    result_.last_confirmed_at = std::move(now);
  }

  // Finishes the observation by moving the result out, so the object must not be used again.
  // Leaving out `evidence` records the problem without file evidence, as the resolution problems
  // do.
  ProjectFileObservation problem(DiagnosticStage stage, std::string code, std::string message,
                                 std::optional<FilesystemEvidence> evidence = std::nullopt) {
    result_.filesystem_evidence = evidence;
    result_.problem = StructuredIssueWire::make(stage, std::move(code), std::move(message));
    return std::move(result_);
  }

  ProjectFileObservation inspected(const FilesystemEvidence& evidence, std::string sha256) {
    result_.filesystem_evidence = evidence;
    result_.content_fingerprint = scan_cache::ContentFingerprint{"sha256", std::move(sha256)};
    return std::move(result_);
  }

 private:
  ProjectFileObservation result_;
};

// The problem of a path that cannot be resolved (step 4 of an observation).
ProjectFileObservation resolution_failure(Observation& observation, const fs::path& joined, int code) {
  if (is_permission_error(code)) {
    return observation.problem(DiagnosticStage::resolution, "permission_denied", support::os_error_text(code));
  }
  if (code == ENOENT) {
    struct stat link {};
    // `canonical` reports ENOENT both for an absent path and for a link whose target is absent,
    // and `lstat` tells them apart because it does not follow the last component. If a.csv links
    // to an absent b.csv, the code is "broken_symlink". A broken link in a parent directory makes
    // `lstat` fail too and gives "not_found".
    const bool is_link = ::lstat(joined.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (is_link) return observation.problem(DiagnosticStage::resolution, "broken_symlink", "symlink target not found");
    return observation.problem(DiagnosticStage::resolution, "not_found", "path not found");
  }
  return observation.problem(DiagnosticStage::resolution, "io_error", support::os_error_text(code));
}

// An inspection failure text: its stage and code by the words it contains.
ProjectFileObservation inspection_failure(Observation& observation, const FilesystemEvidence& evidence,
                                          std::string sha256, std::string text) {
  // Stage and code are chosen separately, and the order of the tests decides the code. A text such
  // as "I/O error in header" gets the code "missing_required_header" from the earlier test, but
  // the stage `read` from this flag. Matching is case-sensitive.
  const bool names_io = text.find("I/O") != std::string::npos;
  std::string code = "metadata_parse_error";
  if (text.find("magic line") != std::string::npos || text.find("unsupported") != std::string::npos) {
    code = "unsupported_format";
  } else if (text.find("header") != std::string::npos) {
    code = "missing_required_header";
  } else if (names_io) {
    code = "io_error";
  }
  // The content was read and hashed before inspection failed, so evidence and fingerprint are kept
  // beside the problem.
  ProjectFileObservation result = observation.inspected(evidence, std::move(sha256));
  result.problem = StructuredIssueWire::make(names_io ? DiagnosticStage::read : DiagnosticStage::inspection,
                                             std::move(code), std::move(text));
  return result;
}

bool holds_any_fact(const files::InspectionResult& r) {
  // Pointers avoid copying the texts. The test below is for presence, so a text that is set but
  // empty still counts as a fact.
  const std::optional<std::string>* texts[] = {
      &r.source_filename,       &r.receiver_model,        &r.receiver_serial,
      &r.offload_receiver_serial, &r.firmware_version,    &r.source_uuid,
      &r.local_timezone,        &r.init_device_time,      &r.offload_device_time,
      &r.offload_external_time, &r.offload_memory_remaining_percent, &r.offload_battery_remaining_percent};
  for (const auto* text : texts) {
    if (text->has_value()) return true;
  }
  return r.source_size_bytes || r.offload_ppm_count || r.offload_hr_count || r.fathom_csv.producer ||
         !r.fathom_csv.records.empty();
}

// The stored form of the inspection facts: the offload serial falls back to the receiver serial, and
// facts that hold nothing give no result.
std::optional<files::InspectionResult> derive_inspection_result(files::InspectionResult facts) {
  // Filling in the serial before the emptiness test cannot make empty facts look filled, because
  // the copied receiver serial is itself one of the tested facts.
  if (!facts.offload_receiver_serial) facts.offload_receiver_serial = facts.receiver_serial;
  if (!holds_any_fact(facts)) return std::nullopt;
  return facts;
}

// Steps 11 to 14: open, take the open file's evidence, read, hash and inspect.
ProjectFileObservation read_resolved_file(Observation& observation, const fs::path& resolved,
                                          const FilesystemEvidence& path_evidence) {
  // O_NOFOLLOW makes the open fail if the last component has become a symlink since it was
  // resolved. O_NONBLOCK keeps the open from waiting for a writer if a FIFO now stands there; the
  // type check below then rejects it.
  const platform::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // `errno` is saved at once, because the calls that build the problem could change it.
    const int code = errno;
    return observation.problem(DiagnosticStage::read, read_failure_code(code), support::os_error_text(code),
                               path_evidence);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const int code = errno;
    return observation.problem(DiagnosticStage::read, read_failure_code(code), support::os_error_text(code),
                               path_evidence);
  }
  // The caller checked the type by path, but the path may have been replaced before the open; this
  // check applies to the descriptor that will be read.
  if (!S_ISREG(st.st_mode)) {
    return observation.problem(DiagnosticStage::resolution, "not_regular_file", "resolved path is not a regular file");
  }
  const auto metadata = inspection::metadata_of(fd.get());
  if (!metadata) {
    return observation.problem(DiagnosticStage::read, read_failure_code(metadata.error()),
                               read_error_text(metadata.error()), path_evidence);
  }
  // From here on the evidence comes from the open descriptor instead of the earlier `stat` by
  // path, so it describes the file whose bytes are read.
  const FilesystemEvidence evidence = evidence_of(*metadata);
  // Its place between taking the evidence and reading the content lets a hook act on the file
  // between those two steps.
  if (testing::opened_hook != nullptr) testing::opened_hook(resolved);
  auto inspected = inspection::read_and_inspect_file(fd.get(), *metadata);
  if (!inspected) {
    return observation.problem(DiagnosticStage::read, read_failure_code(inspected.error()),
                               read_error_text(inspected.error()), evidence);
  }
  // There are two levels of failure: the outer result failed if the bytes could not be read, while
  // this inner one failed after a successful read, when a hash is already available.
  if (!inspected->inspection) {
    return inspection_failure(observation, evidence, std::move(inspected->content_sha256),
                              std::move(inspected->inspection.error()));
  }
  ProjectFileObservation result = observation.inspected(evidence, std::move(inspected->content_sha256));
  result.inspection_result = derive_inspection_result(std::move(*inspected->inspection));
  return result;
}

}  // namespace

std::expected<ProjectFileObservation, JsonFileError> observe_project_file(const fs::path& project_root,
                                                                          std::string_view relative_path) {
  Observation observation(project_state::utc_now_string());
  std::error_code ec;
  fs::path root = fs::canonical(project_root, ec);
  // Containment is tested against the canonical root, so a project folder reached through a link
  // still matches its resolved files. If the root cannot be resolved, it is used as given.
  if (ec) root = project_root;

  // An absolute `relative_path` would replace the root in this join. The checks below handle that:
  // a target outside the root becomes "path_escape", and one inside it fails the key comparison if
  // it gets that far.
  const fs::path joined = project_root / fs::path(std::string(relative_path));
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec) return resolution_failure(observation, joined, ec.value());

  const auto remainder = support::relative_below(root, resolved);
  if (!remainder || remainder->empty()) {
    return observation.problem(DiagnosticStage::resolution, "path_escape", "resolved path escapes project boundary");
  }
  const std::string remainder_text = support::path_text(*remainder);
  // The scope test looks at the resolved path, so an accepted name that links to a file outside
  // the scan scope is refused.
  if (!project_paths::is_safe_relative_path(remainder_text)) {
    return observation.problem(DiagnosticStage::resolution, "out_of_scope",
                               "resolved path is outside governed receiver-log scan scope");
  }
  auto key = project_paths::normalize_relative_path(remainder_text);
  if (!key) return std::unexpected(key.error());
  // If a.csv links to b.csv and both are in scope, the resolved key b.csv differs from the
  // requested one and the result is "path_alias". This keeps one file from being observed under
  // two names.
  if (*key != relative_path) {
    return observation.problem(DiagnosticStage::resolution, "path_alias",
                               "resolved path " + *key + " does not match accepted project path " +
                                   std::string(relative_path));
  }

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return observation.problem(DiagnosticStage::resolution, "io_error", support::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return observation.problem(DiagnosticStage::resolution, "not_regular_file", "resolved path is not a regular file");
  }
  // The evidence taken by path is passed on for failures that occur before the open file's own
  // metadata is known.
  return read_resolved_file(observation, resolved, evidence_of(st));
}

// Follows symlinks and does not check the file type, unlike the observation above. Memory use
// stays at one 64 KiB buffer whatever the file size, and an empty file gives the digest of zero
// bytes.
std::expected<std::string, platform::OsError> file_sha256_hex(const fs::path& path) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(platform::last_error());
  support::Sha256 digest;
  std::vector<char> buffer(65'536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated; another failure drops the partial digest and
      // returns the error.
      if (errno == EINTR) continue;
      return std::unexpected(platform::last_error());
    }
    if (n == 0) break;
    // A read may return less than a full buffer, so just the `n` bytes received are hashed.
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return digest.hex();
}

}  // namespace corv::observe
