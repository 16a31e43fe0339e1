// Reading and atomically replacing "expanded-metadata.json".

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/file_testing.h"
#include "core/expanded_metadata/text_forms.h"
#include "core/json/text_reader.h"
#include "core/platform/fs.h"

namespace corv::expanded_metadata {
namespace {

namespace fs = std::filesystem;
using testing::WriteStep;

// Holds a WriteStep as its integer value. The enumerators start at 0, so -1 matches no step and
// leaves saves undisturbed.
std::atomic<int> injected_step{-1};
std::atomic<int> injected_error{0};

// The injected failure of `step`, if one is set.
std::optional<platform::OsError> injected(WriteStep step) {
  if (injected_step.load() != static_cast<int>(step)) return std::nullopt;
  return platform::OsError{injected_error.load()};
}

std::unexpected<ExpandedMetadataError> internal(std::string message) {
  return std::unexpected(ExpandedMetadataError::internal(std::move(message)));
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> loose_number(std::string_view text) {
  // One plus is dropped and a second sign is refused: "+7" and "007" both give 7, while "+-7" and
  // "" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow shows up in ec and trailing characters in ptr, so both are tested: "4294967296" is
  // out of range and "7a" stops before its end.
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` split at every `separator` into exactly three loose numbers.
std::optional<std::array<std::uint32_t, 3>> three_numbers(std::string_view text, char separator) {
  std::array<std::uint32_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The third number takes the whole remainder, so a surplus separator lands in it and fails
    // there: "2024-03-05-1" leaves "05-1", which loose_number refuses.
    const std::size_t end = i < 2 ? text.find(separator) : std::string_view::npos;
    if (i < 2 && end == std::string_view::npos) return std::nullopt;
    const auto number = loose_number(text.substr(0, end));
    if (!number) return std::nullopt;
    numbers[i] = *number;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return numbers;
}

// The prefix must stay in step with remove_stale_temporaries, which finds leftovers by it. Process
// id and time keep names apart, and a clock before the epoch counts as 0.
std::string temporary_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return ".tmp-" + std::string(kFileName) + "-" + std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Steps 4 to 6 of a save: the exclusive sibling, written and synced. On failure the sibling (when it
// was created) is closed and removed.
std::expected<void, ExpandedMetadataError> write_temporary(const fs::path& temporary, std::string_view text) {
  const std::string shown = temporary.string();
  // An injected create failure returns before open, so there is no sibling to clean up.
  if (auto e = injected(WriteStep::create)) return internal("expanded metadata create " + shown + ": " + e->text());
  // O_EXCL makes an existing name an error, so a save cannot write into a file or through a link
  // that is already there.
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return internal("expanded metadata create " + shown + ": " + platform::last_error().text());
  // The chain below stops at the first failing step and records it here, so that everything after
  // a successful open shares one cleanup path.
  std::optional<ExpandedMetadataError> failure;
  if (auto e = injected(WriteStep::write)) {
    failure = ExpandedMetadataError::internal("expanded metadata write " + shown + ": " + e->text());
  } else if (auto written = platform::write_all(fd.get(), text); !written) {
    failure = ExpandedMetadataError::internal("expanded metadata write " + shown + ": " + written.error().text());
  } else if (auto e = injected(WriteStep::sync)) {
    failure = ExpandedMetadataError::internal("expanded metadata sync " + shown + ": " + e->text());
  } else if (::fsync(fd.get()) != 0) {
    failure = ExpandedMetadataError::internal("expanded metadata sync " + shown + ": " + platform::last_error().text());
  } else if (auto closed = fd.close(); !closed) {
    failure = ExpandedMetadataError::internal("expanded metadata write " + shown + ": " + closed.error().text());
  }
  if (!failure) return {};
  // Assigning an empty descriptor gives up the open one before the name is unlinked.
  fd = platform::UniqueFd();
  ::unlink(temporary.c_str());
  return std::unexpected(std::move(*failure));
}

}  // namespace

namespace testing {
void fail_saves_at(std::optional<WriteStep> step, int error_code) {
  // The code is stored before the step, so a save that sees the new step finds its error code
  // already in place.
  injected_error.store(error_code);
  injected_step.store(step ? static_cast<int>(*step) : -1);
}
}  // namespace testing

// Decodes and nothing more. The schema version and updated_at are checked by parse_stored, so text
// accepted here can still be refused when read from disk.
std::expected<ExpandedMetadataFile, json::DecodeError> from_text(std::string_view text) {
  return json::from_slice<ExpandedMetadataFile>(text);
}

std::expected<std::string, json::WriteError> to_text(const ExpandedMetadataFile& document) {
  return json::pretty_json(document);
}

// Accepts more than the canonical form: "2024-3-5T7:05:09Z" passes because the numbers need no
// padding. A lower-case "z", a numeric offset or a missing "T" is refused.
bool is_loose_utc_timestamp(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return false;
  text.remove_suffix(1);
  const std::size_t separator = text.find('T');
  if (separator == std::string_view::npos) return false;
  std::string_view time = text.substr(separator + 1);
  if (const std::size_t dot = time.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = time.substr(dot + 1);
    // Any number of fraction digits is allowed, but a dot needs at least one: "7:05:09.Z" fails.
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) return false;
    time = time.substr(0, dot);
  }
  const auto date = three_numbers(text.substr(0, separator), '-');
  const auto clock = three_numbers(time, ':');
  if (!date || !clock) return false;
  const auto [year, month, day] = *date;
  const auto [hour, minute, second] = *clock;
  // The month range is tested before days_in_month is called, so that function gets a month from 1
  // to 12. Second 60 is let through for leap seconds, at any minute.
  return year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour <= 23 &&
         minute <= 59 && second <= 60;
}

std::string utc_now_string() {
  // Flooring first makes the milliseconds a multiple of 1000: 1700000000.987 s becomes
  // 1700000000000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return *format_canonical_timestamp(
      std::chrono::duration_cast<std::chrono::milliseconds>(seconds.time_since_epoch()).count());
}

// The SHA-256 of the exact bytes as 64 lower-case hex digits. Two texts that decode to the same
// document but differ in white space therefore have different revisions.
std::string content_revision(std::string_view file_text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // There is no error result to return, so a failed digest ends the process rather than yielding a
  // revision that matches nothing.
  if (EVP_Digest(file_text.data(), file_text.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // The high half of the byte comes first: 0x3f gives 3 and 15, written "3f".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

namespace {

// The stored file's bytes; none when there is no file.
std::expected<std::optional<std::string>, ExpandedMetadataError> stored_bytes(const fs::path& data_dir) {
  const fs::path path = data_dir / kFileName;
  auto text = platform::read_regular_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only "not found" counts as absence. Other read errors are passed on, so an unreadable file is
  // not mistaken for an empty document. An empty file is present and goes on to the parser.
  if (text.error().not_found()) return std::nullopt;
  return internal("expanded metadata read " + path.string() + ": " + text.error().text());
}

std::expected<ExpandedMetadataFile, ExpandedMetadataError> parse_stored(std::string_view text) {
  auto document = from_text(text);
  if (!document) return internal("expanded metadata parse: " + document.error().display());
  // This error is passed on unchanged and keeps its invalid_args kind, while the other refusals
  // here are internal errors.
  if (auto supported = unsupported_schema_version(document->schema_version); !supported) {
    return std::unexpected(supported.error());
  }
  if (document->updated_at && !is_loose_utc_timestamp(*document->updated_at)) {
    return internal("invalid expanded metadata updated_at: expected RFC 3339 UTC timestamp ending in Z, got " +
                    json::detail::debug_quote(*document->updated_at));
  }
  return std::move(*document);
}

}  // namespace

std::expected<ExpandedMetadataFile, ExpandedMetadataError> read_file(const fs::path& data_dir) {
  auto text = stored_bytes(data_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  // A missing file reads as a default document, so a first run needs no special case in callers.
  if (!*text) return ExpandedMetadataFile{};
  return parse_stored(**text);
}

// Document and revision come from one read of the file, so they belong together even if another
// save replaces it meanwhile.
std::expected<RevisedDocument, ExpandedMetadataError> read_file_revised(const fs::path& data_dir) {
  auto text = stored_bytes(data_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return RevisedDocument{ExpandedMetadataFile{}, std::string(kAbsentRevision)};
  auto document = parse_stored(**text);
  if (!document) return std::unexpected(std::move(document.error()));
  return RevisedDocument{std::move(*document), content_revision(**text)};
}

// Hashes without parsing, so it also answers for a stored file that read_file would refuse.
std::expected<std::string, ExpandedMetadataError> stored_revision(const fs::path& data_dir) {
  auto text = stored_bytes(data_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  return *text ? content_revision(**text) : std::string(kAbsentRevision);
}

std::size_t remove_stale_temporaries(const fs::path& data_dir) {
  const std::string prefix = ".tmp-" + std::string(kFileName) + "-";
  return platform::remove_stale_entries(data_dir, [&](std::string_view name) { return name.starts_with(prefix); });
}

std::expected<std::string, ExpandedMetadataError> file_text(const ExpandedMetadataFile& document) {
  auto text = to_text(document);
  if (!text) return internal("expanded metadata serialize: " + text.error().message);
  return std::move(*text);
}

std::expected<void, ExpandedMetadataError> write_file_text(const fs::path& data_dir, std::string_view text) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return internal("expanded metadata create dir " + data_dir.string() + ": " + ec.message());
  const fs::path target = data_dir / kFileName;
  remove_stale_temporaries(data_dir);
  // The sibling lies in the target's own directory because rename replaces atomically only within
  // one file system.
  const fs::path temporary = data_dir / temporary_name();
  if (auto written = write_temporary(temporary, text); !written) return written;
  std::optional<platform::OsError> renamed = injected(WriteStep::rename);
  // An injected failure skips the real rename, so the old target stays in place as it would after
  // a true failure.
  if (!renamed && ::rename(temporary.c_str(), target.c_str()) != 0) renamed = platform::last_error();
  if (renamed) {
    ::unlink(temporary.c_str());
    return internal("expanded metadata replace " + target.string() + " with " + temporary.string() + ": " +
                    renamed->text());
  }
  // Syncing the directory makes the rename itself durable. If this fails, the target already holds
  // the new text, so an error from here does not mean the old file is still there.
  if (auto synced = platform::sync_directory(data_dir); !synced) {
    return internal("expanded metadata sync " + data_dir.string() + ": " + synced.error().text());
  }
  return {};
}

// Serialises before touching the disk, so a document that cannot be written as JSON leaves the
// stored file alone. The returned revision is that of the text written, the one read_file_revised
// would compute from the same bytes.
std::expected<std::string, ExpandedMetadataError> write_file(const fs::path& data_dir, const ExpandedMetadataFile& document) {
  auto text = file_text(document);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = write_file_text(data_dir, *text); !written) return std::unexpected(std::move(written.error()));
  return content_revision(*text);
}

}  // namespace corv::expanded_metadata
