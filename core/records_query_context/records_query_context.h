#pragma once

// The context every records query runs under: what the query sees, fixed when the request starts
// (the load status, the records database and the snapshot that holds it, the project-state
// generation), and the helpers every query family uses — request tokens and interrupt registration
// through the session's query runtime, the project-state check, instrumentation, the deployment
// metadata loaded at most once per request, and the transmitter scope.
//
// A context belongs to one request and is used by one thread at a time; dropping it releases the
// snapshot. The lazily loaded metadata is filled at most once (concurrent callers wait for the first
// and share its result) and never refreshed: a later change is seen by the next request.
//
// The protocol of a query: begin_records_query (snapshot and context), issue a token, lease a
// connection and register its interrupt (register_lease_interrupt), check the token before and
// between statements (ensure_current), and on every exit let the lease go (which ends the
// registration) and drop the context (which releases the snapshot).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/command_error/command_error.h"
#include "core/duckdb/db.h"
#include "core/json/value.h"
#include "core/records_db/records_db.h"
#include "core/records_query_runtime/records_query_runtime.h"

namespace corv::expanded_metadata {
struct ExpandedMetadataFile;  // the deployment metadata document
}  // namespace corv::expanded_metadata
namespace corv::metadata_resolution {
struct ExpandedMetadataResolution;  // the index resolving detections against the metadata
}  // namespace corv::metadata_resolution

namespace corv::records_query_context {

using records_query_runtime::QueryInterruptHandle;
using records_query_runtime::RecordsQueryFamily;
using records_query_runtime::RecordsQueryToken;
using ExpandedMetadataFile = expanded_metadata::ExpandedMetadataFile;
using ExpandedMetadataResolution = metadata_resolution::ExpandedMetadataResolution;

// The error of the query helpers and of the query families.
struct RecordsQueryError {
  enum class Kind {
    invalid_args,  // the request's arguments are unusable
    superseded,    // a newer request of the same family exists, or the database is being replaced
    failed,        // the database or the deployment metadata failed
  };
  Kind kind;
  std::string message;

  static RecordsQueryError invalid_args(std::string message) { return {Kind::invalid_args, std::move(message)}; }
  static RecordsQueryError superseded(std::string message) { return {Kind::superseded, std::move(message)}; }
  static RecordsQueryError failed(std::string message) { return {Kind::failed, std::move(message)}; }

  // The command error the records route answers: InvalidArgs, Blocked or Internal with the message.
  commands::CommandError to_command_error() const;

  bool operator==(const RecordsQueryError&) const = default;
};

// "records matrix duckdb: {error}" as a failure.
RecordsQueryError duckdb_error(const duckdb::Error& error);

// A failure of loading the deployment metadata: its message, and whether it is of the
// invalid-arguments kind.
struct MetadataFailure {
  bool invalid_args = false;
  std::string message;
};

// How a context reaches the deployment metadata, provided by the metadata layer.
struct MetadataLoaders {
  // Reads, normalizes and validates the expanded metadata of a data directory (its source issues
  // dropped); a missing file gives the empty document.
  std::function<std::expected<std::shared_ptr<const ExpandedMetadataFile>, MetadataFailure>(
      const std::filesystem::path& data_dir)>
      load;
  // Builds the resolution index of a validated document; does not fail.
  std::function<std::shared_ptr<const ExpandedMetadataResolution>(const ExpandedMetadataFile&)> resolve;
};

// The loaders of the open project: "expanded-metadata.json" of the data directory read, normalised
// and validated as persisted metadata (a missing file is the empty document, an unsupported schema
// version or an unreadable canonical time an invalid-arguments failure, every other failure
// internal), and the resolution index built from it.
MetadataLoaders project_metadata_loaders();

// The detection filter of a query, in the form timing payloads show it.
struct RecordsDetectionFilter {
  std::optional<std::vector<std::string>> specific_ids;  // none: every detected transmitter
  bool include_received_detections = true;
  bool include_self_transmissions = true;

  // {"include_received_detections", "include_self_transmissions", "transmitter_id_count"} with the
  // count of specific ids, null for every detected transmitter.
  json::Value to_json_value() const;
};

class RecordsQueryContext {
 public:
  using Snapshot = records_query_runtime::RecordsQuerySnapshot;

  // `snapshot` is held exactly when `database` is. `services` must outlive the context and every
  // lease whose interrupt it registered.
  RecordsQueryContext(backend_session::BackendServices& services, backend_session::LoadStatus load_status,
                      std::filesystem::path data_dir, std::optional<records_db::RecordsDb> database,
                      std::optional<Snapshot> snapshot, std::uint64_t state_generation, MetadataLoaders loaders);
  RecordsQueryContext(RecordsQueryContext&&) noexcept;
  RecordsQueryContext& operator=(RecordsQueryContext&&) = delete;
  ~RecordsQueryContext();

  backend_session::LoadStatus load_status() const { return load_status_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The records database when the request started; none when there was none.
  const std::optional<records_db::RecordsDb>& database() const { return database_; }
  bool holds_snapshot() const { return snapshot_.has_value(); }
  std::uint64_t state_generation() const { return state_generation_; }

  // Forwarded to the session's query runtime.
  RecordsQueryToken issue_token(RecordsQueryFamily family) const;
  bool is_token_current(RecordsQueryFamily family, RecordsQueryToken token) const;
  void register_interrupt(RecordsQueryFamily family, QueryInterruptHandle handle) const;
  void unregister_interrupt(RecordsQueryFamily family, const QueryInterruptHandle& handle) const;

  // Nothing while `token` is current, else superseded "{family}: superseded by a newer request".
  std::expected<void, RecordsQueryError> ensure_current(RecordsQueryFamily family, RecordsQueryToken token) const;

  // The command error a failed request answers. A cancel or a newer request interrupts the running
  // statement, which then fails with the database's interrupt error; so a failure of a request
  // whose token (any drawn through this context) is no longer current is answered as that family's
  // superseded error, exactly as a check of the token would have answered, and not as an internal
  // error. Every other error keeps its kind and message.
  commands::CommandError command_error(const RecordsQueryError& error) const;

  // Registers the interrupt of `lease`'s connection under `family` until the lease is returned. The
  // registration ends, and an interrupt that a cancel is delivering completes, before the connection
  // can reach its next holder; later cancels do nothing to it. So an interrupt never reaches a
  // connection after it has gone back to the pool or the main lock.
  void register_lease_interrupt(RecordsQueryFamily family, records_db::RecordsConnectionLease& lease) const;

  bool instrumentation_enabled() const;
  void record_instrumentation(std::string_view target, std::string_view name, json::Value payload) const;

  // Whether the session's project-state generation is still the one captured at the start.
  bool is_state_current() const;
  // Nothing while the state is current, else Blocked "{label}: superseded by a newer project state".
  std::expected<void, commands::CommandError> ensure_state_current(std::string_view label) const;

  // The validated deployment metadata, loaded on the first call; failure "expanded metadata: {text}",
  // the text carrying "invalid args: " in front for a failure of that kind. Later calls answer the
  // same document or the same failure.
  std::expected<std::shared_ptr<const ExpandedMetadataFile>, RecordsQueryError> expanded_metadata();
  // The resolution index of that metadata, built on the first call; failure "expanded metadata
  // resolution: internal error: expanded metadata: {text}" when the metadata failed.
  std::expected<std::shared_ptr<const ExpandedMetadataResolution>, RecordsQueryError> metadata_resolution();

 private:
  struct Lazy;

  backend_session::BackendServices* services_;
  backend_session::LoadStatus load_status_;
  std::filesystem::path data_dir_;
  std::optional<records_db::RecordsDb> database_;
  std::optional<Snapshot> snapshot_;
  std::uint64_t state_generation_;
  std::unique_ptr<Lazy> lazy_;
};

// The session's records-query gate: under the project operation lock, refuses a database that needs
// repair (Blocked "{command}: dataset database needs repair: {reason}"), takes a snapshot of the
// current database (refused: Blocked "{command}: Dataset database replacement is in progress") and
// builds the context with the current load status, data directory and state generation. The
// context reaches the deployment metadata through `loaders`.
std::expected<RecordsQueryContext, commands::CommandError> begin_records_query(
    backend_session::BackendServices& services, std::string_view command,
    MetadataLoaders loaders = project_metadata_loaders());

// The transmitter scope of a request. `specific_ids` is the list of a `criteria` scope, none for an
// absent scope or `all_detected`. The ids are trimmed of white space, blank ones dropped, sorted in
// byte order without repeats; none (every detected transmitter) when no id remains.
std::optional<std::vector<std::string>> resolve_transmitter_scope(
    const std::optional<std::vector<std::string>>& specific_ids);

// Milliseconds elapsed since `start` on the monotonic clock.
double elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace corv::records_query_context
