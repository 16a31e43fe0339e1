// Constructors, conversions, identifiers and times of the project-state records.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/project_control/project_state.h"

namespace corv::project_state {

namespace {

// Builds and converts the values that make up a project state: tool identities, record identities,
// build receipts and summaries, the JSON form of staged choices, UTC texts and revision names. A
// new dataset section starts from the current tool identities, while a build report recounts its
// summary from its rows so that validation can compare it with the stored one. The only state kept
// between calls is the last revision number, held in an atomic.
constexpr std::string_view kParserType = "corvantiline-fcsv";
constexpr std::string_view kIngestionEngineType = "corvantiline-duckdb-ingester";
constexpr std::string_view kBuildVersion = "0.8.7";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares b with the room left above a, because testing a + b itself would come after the wrap.
// With a = kMax - 1 and b = 3 the room is 1, so the result is kMax instead of 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

}  // namespace

IdentityObject IdentityObject::current_parser() { return {std::string(kParserType), std::string(kBuildVersion)}; }

IdentityObject IdentityObject::current_ingestion_engine() {
  return {std::string(kIngestionEngineType), std::string(kBuildVersion)};
}

IdentityObject IdentityObject::placeholder_parser() { return {std::string(kParserType), "unknown"}; }

IdentityObject IdentityObject::placeholder_ingestion_engine() { return {std::string(kIngestionEngineType), "unknown"}; }

std::string IdentityObject::serialize_compact() const {
  // Two texts cannot fail to serialise.
  return json::compact_json(*this).value_or(std::string());
}

std::string_view status_name(ProjectFileDiagnosticStatus status) {
  switch (status) {
    case ProjectFileDiagnosticStatus::loaded:
      return "loaded";
    case ProjectFileDiagnosticStatus::unavailable:
      return "unavailable";
    case ProjectFileDiagnosticStatus::load_failed:
      return "load_failed";
  }
  return "loaded";
}

// An observation without a content fingerprint yields no identity at all, so an identity made here
// has its fingerprint set.
std::optional<RecordIdentity> RecordIdentity::from_observation(const scan_cache::ProjectFileObservation& observation) {
  if (!observation.content_fingerprint) {
    return std::nullopt;
  }
  return RecordIdentity{std::string(kRecordIdentitySchema), observation.content_fingerprint, {}};
}

std::vector<RecordsProjectFileReceipt> RecordsBuildReport::loaded_file_receipts() const {
  std::vector<RecordsProjectFileReceipt> receipts;
  for (const auto& result : file_results) {
    if (result.status == ProjectFileDiagnosticStatus::loaded) {
      receipts.push_back({result.path, result.record_count});
    }
  }
  return receipts;
}

// Recounts from zero and ignores the stored summary. Unavailable and load_failed rows both count
// as failed, and only loaded rows add records: loaded rows of 10 and 5 plus one unavailable row
// give 3 attempted, 2 loaded, 1 failed and 15 records.
RecordsBuildSummary RecordsBuildReport::derived_summary() const {
  RecordsBuildSummary derived;
  for (const auto& result : file_results) {
    derived.attempted_file_count = saturating_add(derived.attempted_file_count, 1);
    if (result.status == ProjectFileDiagnosticStatus::loaded) {
      derived.loaded_file_count = saturating_add(derived.loaded_file_count, 1);
      derived.record_count = saturating_add(derived.record_count, result.record_count);
    } else {
      derived.failed_file_count = saturating_add(derived.failed_file_count, 1);
    }
  }
  return derived;
}

json::Value ProjectStateStagingSection::to_value() const {
  json::Value choices = json::Value::object();
  for (const auto& [path, included] : queued_inclusion_choices_by_path) {
    choices[path] = included;
  }
  json::Value section = json::Value::object();
  section["queued_inclusion_choices_by_path"] = std::move(choices);
  return section;
}

// Callable only on an rvalue, since it empties the map; the JSON has to be built before the clear.
json::Value ProjectStateStagingSection::into_value() && {
  json::Value section = to_value();
  queued_inclusion_choices_by_path.clear();
  return section;
}

ProjectStateDatasetSection ProjectStateDatasetSection::initial() {
  ProjectStateDatasetSection receipt;
  receipt.records_build_id = std::string(kInitialRecordsBuildId);
  receipt.parser_identity = IdentityObject::current_parser();
  receipt.ingestion_engine_identity = IdentityObject::current_ingestion_engine();
  return receipt;
}

ProjectStateHeader initial_header() { return {1, std::string(kInitialProjectRevision), {}}; }

ProjectStateHeader ProjectControlState::header() const {
  return {schema_version, accepted_project_revision, accepted_files};
}

ProjectStateStagingSection ProjectControlState::staging() const { return {queued_inclusion_choices_by_path}; }

// Negative input is clamped to the epoch. For 86461 the day part is 1970-01-02 and the remaining
// 61 seconds give 00:01:01, so the text is 1970-01-02T00:01:01Z.
std::string utc_text_of(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(seconds < 0 ? 0 : seconds)};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

std::string utc_now_string() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_text_of(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::uint64_t unix_nanos_now() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock set before 1970 gives 0, as casting a negative count would produce a huge number.
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::string new_project_revision() {
  // Drawn values only grow, so that two revisions of one process never coincide on a coarse clock.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = unix_nanos_now();
  std::uint64_t previous = last.load();
  // A failed exchange reloads previous, so now is tested again against the newest value. If last
  // is 500 and the clock also reads 500, this call takes 501; a clock that steps back continues
  // from last + 1 too.
  do {
    if (now <= previous) {
      now = previous + 1;
    }
  } while (!last.compare_exchange_weak(previous, now));
  return "project-rev-" + std::to_string(now);
}

}  // namespace corv::project_state
