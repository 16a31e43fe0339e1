// The handle's cached facts: the build-metadata write, the refresh, the accessors, and the checks of
// a database against the project state's Dataset receipt.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/records_db/records_db.h"
#include "core/records_db/shared_state.h"

namespace corv::records_db {
namespace {

using detail::coded_error;
using detail::plain_error;

// Keeps cached facts about the records database behind a reader-writer lock and compares them, and
// the project-file rows, with what the project state expects. Writing build metadata stores the
// row, reloads the facts from the database and then replaces the cache; the accessors copy out of
// that cache under the shared lock taken here. A set poison flag aborts the process on a read but
// comes back as an error on a store. The verified opens chain an open with checks and hand out a
// handle only if the checks pass.
std::shared_lock<std::shared_mutex> read_metadata(const detail::Shared& shared) {
  std::shared_lock lock(shared.metadata_mutex);
  if (shared.metadata_poisoned.is_set()) {
    std::fputs("records database: cached metadata lock poisoned\n", stderr);
    std::abort();
  }
  return lock;
}

// Copies the receipts and orders them by path, so two lists holding the same files in another
// order compare equal. The sort is stable: receipts that share a path keep the order they came in.
std::vector<RecordsProjectFileReceipt> sorted_by_path(std::span<const RecordsProjectFileReceipt> receipts) {
  std::vector<RecordsProjectFileReceipt> sorted(receipts.begin(), receipts.end());
  std::ranges::stable_sort(sorted, {}, &RecordsProjectFileReceipt::path);
  return sorted;
}

// Runs the checks from left to right on the opened handle and stops calling them at the first
// failure. With checks A, B and C and a failure in B, C is not called and B's error is returned.
// An open that already failed is passed through.
Expected<RecordsDb> verified(Expected<RecordsDb> opened, const auto&... checks) {
  if (!opened) return opened;
  // A default-constructed Expected<void> holds success, which is what lets the first check run in
  // the fold below.
  Expected<void> outcome;
  ((outcome = outcome ? checks(*opened) : outcome), ...);
  if (!outcome) return std::unexpected(outcome.error());  // the handle is released here
  return opened;
}

}  // namespace

// Replaces the cached facts as one unit under the exclusive lock, so a reader sees either the old
// set or the new one. The context puts the caller's operation into the error text.
Expected<void> RecordsDb::store_metadata(RecordsDbMetadata metadata, std::string_view context) const {
  std::unique_lock lock(shared_->metadata_mutex);
  if (shared_->metadata_poisoned.is_set()) {
    return std::unexpected(plain_error(std::string(context) + ": lock poisoned"));
  }
  // The exclusive lock moves into this guard together with the flag and stays held until return,
  // so the assignment below happens under it.
  detail::PoisoningLock<std::unique_lock<std::shared_mutex>> held(std::move(lock), shared_->metadata_poisoned);
  shared_->metadata = std::move(metadata);
  return {};
}

// The main connection and the metadata lock are held one after the other, not nested. An error at
// any step leaves the cached facts as they were.
Expected<void> RecordsDb::write_build_metadata(std::string_view records_build_id, std::string_view built_at,
                                               const BuildIdentity& parser_identity,
                                               const BuildIdentity& ingestion_engine_identity) const {
  constexpr std::string_view kContext = "write records build metadata";
  Expected<RecordsDbMetadata> loaded;
  {
    auto guard = lock_connection(kContext);
    if (!guard) return std::unexpected(guard.error());
    auto row = write_build_row(guard->connection(), records_build_id, built_at, parser_identity,
                               ingestion_engine_identity);
    if (!row) return std::unexpected(row.error());
    // Read back on the same connection after the write, so the cache holds what the database
    // reports and not a copy of the arguments.
    loaded = load_metadata(guard->connection());
  }  // the main connection is released before the metadata lock is taken
  if (!loaded) return std::unexpected(loaded.error());
  return store_metadata(std::move(*loaded), kContext);
}

// Gives one consistent copy of the facts. Use it when several are needed together: the
// single-value accessors below each lock anew, so a store may fall between two calls.
RecordsDbMetadata RecordsDb::metadata() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata;
}

std::string RecordsDb::records_build_id() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.records_build_id;
}

std::uint64_t RecordsDb::record_count() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.record_count;
}

std::uint64_t RecordsDb::estimated_memory_bytes() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.estimated_memory_bytes;
}

TimeExtent RecordsDb::time_extent() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.time_extent;
}

bool RecordsDb::has_det_records() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.has_det_records;
}

std::vector<std::string> RecordsDb::known_receiver_serials() const {
  auto lock = read_metadata(*shared_);
  return shared_->metadata.known_receiver_serials;
}

Expected<void> RecordsDb::verify_records_build_id(std::string_view expected) const {
  // This is a copy of the cached id, so no query runs and the lock is already released while the
  // message is built.
  const std::string actual = records_build_id();
  if (actual != expected) {
    return std::unexpected(coded_error(error_code::records_build_id_mismatch,
                                       "records build id mismatch: project-state dataset expects " +
                                           std::string(expected) + ", records.duckdb contains " + actual));
  }
  return {};
}

// Also answered from the cache. A wrong count has a different error code from a wrong build id, so
// callers can tell the two apart.
Expected<void> RecordsDb::verify_record_count(std::uint64_t expected) const {
  const std::uint64_t actual = record_count();
  if (actual != expected) {
    return std::unexpected(coded_error(error_code::records_provenance_mismatch,
                                       "records record count mismatch: project-state dataset summary expects " +
                                           std::to_string(expected) + ", records.duckdb contains " +
                                           std::to_string(actual)));
  }
  return {};
}

// Unlike the two checks above, this one queries the database and needs the main connection, which
// the guard holds until return. The order of paths is ignored, but an extra, missing or repeated
// row is a mismatch.
Expected<void> RecordsDb::verify_project_file_receipts(std::span<const RecordsProjectFileReceipt> expected) const {
  auto guard = lock_connection("read project-file receipts");
  if (!guard) return std::unexpected(guard.error());
  auto read = read_project_file_receipts(guard->connection());
  if (!read) return std::unexpected(read.error());
  const auto wanted = sorted_by_path(expected);
  const auto found = sorted_by_path(*read);
  if (wanted != found) {
    return std::unexpected(coded_error(error_code::records_provenance_mismatch,
                                       "project-file receipt mismatch: project-state dataset loaded project files " +
                                           debug_form(wanted) + " do not match records.duckdb _project_file rows " +
                                           debug_form(found)));
  }
  return {};
}

// ---- Verified opens ----

Expected<RecordsDb> RecordsDb::open_read_only_for_build(const std::filesystem::path& path,
                                                        std::string_view expected_build_id) {
  struct stat st {};
  // Tested before opening so that an absent file gets its own error code; a stat that fails for
  // another reason ends here as well.
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(coded_error(error_code::missing_records_db, "records database missing: " + path.string()));
  }
  return verified(open_read_only(path), [&](const RecordsDb& db) { return db.verify_records_build_id(expected_build_id); });
}

Expected<RecordsDb> RecordsDb::open_read_only_verified(const std::filesystem::path& path,
                                                       std::string_view expected_build_id,
                                                       std::uint64_t expected_record_count,
                                                       std::span<const RecordsProjectFileReceipt> expected_receipts) {
  // The cached build id and count are compared first, and the receipts, which need a query, last.
  // With no stat beforehand, a missing file surfaces as the error open_read_only gives.
  return verified(
      open_read_only(path), [&](const RecordsDb& db) { return db.verify_records_build_id(expected_build_id); },
      [&](const RecordsDb& db) { return db.verify_record_count(expected_record_count); },
      [&](const RecordsDb& db) { return db.verify_project_file_receipts(expected_receipts); });
}

Expected<RecordsDb> RecordsDb::open_existing_read_only_verified(
    const std::filesystem::path& path, std::string_view expected_build_id, std::uint64_t expected_record_count,
    std::span<const RecordsProjectFileReceipt> expected_receipts) {
  // The stat and the build-id check happen inside this open, so a missing file is reported as
  // missing_records_db and just the count and receipts remain to be checked.
  return verified(
      open_read_only_for_build(path, expected_build_id),
      [&](const RecordsDb& db) { return db.verify_record_count(expected_record_count); },
      [&](const RecordsDb& db) { return db.verify_project_file_receipts(expected_receipts); });
}

}  // namespace corv::records_db
