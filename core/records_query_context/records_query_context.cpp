/*
 * Captures the session state a records query runs against, then ties tokens, interrupts and
 * deployment metadata to that one request. begin_records_query gathers the state under the project
 * lock and hands it to the context, whose later checks compare tokens and the state generation
 * with the live session. Tokens drawn through the context are remembered, so that a database
 * failure caused by an interrupt can be answered as superseded. Metadata and its resolution index
 * are built on demand, and their outcome, success or failure, is kept in a heap-held state that
 * survives moves of the context.
 */
#include "core/records_query_context/records_query_context.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "fcsv/cell_text.h"

namespace corv::records_query_context {
namespace {

using Runtime = records_query_runtime::RecordsQueryRuntime;

// Reported when a context was given an empty load or resolve function; calling an empty
// std::function would throw instead.
constexpr std::string_view kNoMetadataLoader = "deployment metadata is not available";

// The interrupt of one leased connection, delivered only while armed. Disarming waits for an
// interrupt being delivered, so none reaches the connection afterwards.
struct ArmedInterrupt {
  explicit ArmedInterrupt(duckdb::InterruptHandle handle) : target(std::move(handle)) {}
  void interrupt() {
    // The lock covers the delivery as well as the test of the flag; that is what makes disarm()
    // wait for an interrupt already under way.
    std::lock_guard lock(mutex);
    if (armed) target.interrupt();
  }
  void disarm() {
    std::lock_guard lock(mutex);
    armed = false;
  }
  std::mutex mutex;
  bool armed = true;
  duckdb::InterruptHandle target;
};

}  // namespace

// A failed error leaves the switch and becomes an internal error, the same result a kind outside
// the listed cases would get.
commands::CommandError RecordsQueryError::to_command_error() const {
  switch (kind) {
    case Kind::invalid_args: return commands::CommandError::invalid_args(message);
    case Kind::superseded: return commands::CommandError::blocked(message);
    case Kind::failed: break;
  }
  return commands::CommandError::internal(message);
}

RecordsQueryError duckdb_error(const duckdb::Error& error) {
  return RecordsQueryError::failed("records matrix duckdb: " + error.message);
}

json::Value RecordsDetectionFilter::to_json_value() const {
  json::Value object = json::Value::object();
  object["include_received_detections"] = include_received_detections;
  object["include_self_transmissions"] = include_self_transmissions;
  // Two specific ids give 2, while an absent list gives null, so "every transmitter" cannot be
  // mistaken for a count.
  object["transmitter_id_count"] = specific_ids ? json::Value(specific_ids->size()) : json::Value(nullptr);
  return object;
}

// Kept behind a pointer because once flags and mutexes cannot be moved, while the context must be
// movable. The pointer also lets const methods such as issue_token append to the token list.
struct RecordsQueryContext::Lazy {
  explicit Lazy(MetadataLoaders loaders) : loaders(std::move(loaders)) {}
  MetadataLoaders loaders;
  std::once_flag metadata_once;
  // Holds a null pointer until metadata_once has run, so it must be read after the call_once and
  // not before.
  std::expected<std::shared_ptr<const ExpandedMetadataFile>, std::string> metadata;
  std::once_flag resolution_once;
  std::expected<std::shared_ptr<const ExpandedMetadataResolution>, std::string> resolution;
  std::mutex tokens_mutex;
  std::vector<std::pair<RecordsQueryFamily, RecordsQueryToken>> tokens;  // drawn through this context
};

RecordsQueryContext::RecordsQueryContext(backend_session::BackendServices& services,
                                         backend_session::LoadStatus load_status, std::filesystem::path data_dir,
                                         std::optional<records_db::RecordsDb> database,
                                         std::optional<Snapshot> snapshot, std::uint64_t state_generation,
                                         MetadataLoaders loaders)
    : services_(&services),
      load_status_(std::move(load_status)),
      data_dir_(std::move(data_dir)),
      database_(std::move(database)),
      snapshot_(std::move(snapshot)),
      state_generation_(state_generation),
      lazy_(std::make_unique<Lazy>(std::move(loaders))) {}

// Defaulted here and not in the header, where Lazy is still incomplete and the unique_ptr could
// not destroy it.
RecordsQueryContext::RecordsQueryContext(RecordsQueryContext&&) noexcept = default;
RecordsQueryContext::~RecordsQueryContext() = default;

// Records the token next to its family, which is how command_error later knows what to recheck
// without being told.
RecordsQueryToken RecordsQueryContext::issue_token(RecordsQueryFamily family) const {
  const RecordsQueryToken token = services_->query_runtime().issue_token(family);
  std::lock_guard lock(lazy_->tokens_mutex);
  lazy_->tokens.emplace_back(family, token);
  return token;
}

bool RecordsQueryContext::is_token_current(RecordsQueryFamily family, RecordsQueryToken token) const {
  return services_->query_runtime().is_current(family, token);
}

void RecordsQueryContext::register_interrupt(RecordsQueryFamily family, QueryInterruptHandle handle) const {
  services_->query_runtime().register_interrupt(family, std::move(handle));
}

void RecordsQueryContext::unregister_interrupt(RecordsQueryFamily family, const QueryInterruptHandle& handle) const {
  services_->query_runtime().unregister_interrupt(family, handle);
}

std::expected<void, RecordsQueryError> RecordsQueryContext::ensure_current(RecordsQueryFamily family,
                                                                           RecordsQueryToken token) const {
  if (is_token_current(family, token)) return {};
  return std::unexpected(RecordsQueryError::superseded(std::string(records_query_runtime::family_name(family)) +
                                                       ": superseded by a newer request"));
}

// Rechecks the drawn tokens for failed errors alone; the other kinds already say why the request
// ended. The first stale token in drawing order names the family: with a current token drawn first
// and a stale one second, the second family's superseded error is answered.
commands::CommandError RecordsQueryContext::command_error(const RecordsQueryError& error) const {
  if (error.kind == RecordsQueryError::Kind::failed) {
    std::vector<std::pair<RecordsQueryFamily, RecordsQueryToken>> tokens;
    {
      // Copies the list so that the mutex is not held while the runtime is asked about the tokens.
      std::lock_guard lock(lazy_->tokens_mutex);
      tokens = lazy_->tokens;
    }
    for (const auto& [family, token] : tokens) {
      if (auto current = ensure_current(family, token); !current) return current.error().to_command_error();
    }
  }
  return error.to_command_error();
}

// The handle and the lease's return callback share ownership of the armed interrupt, so a cancel
// that still holds a copy of the handle after the return finds a live, disarmed object.
void RecordsQueryContext::register_lease_interrupt(RecordsQueryFamily family,
                                                   records_db::RecordsConnectionLease& lease) const {
  auto armed = std::make_shared<ArmedInterrupt>(lease.connection().interrupt_handle());
  QueryInterruptHandle handle = std::make_shared<const std::function<void()>>([armed] { armed->interrupt(); });
  // Captures the runtime and not the context, so the lease may be returned after the context is
  // gone, as long as the services still exist.
  Runtime* runtime = &services_->query_runtime();
  runtime->register_interrupt(family, handle);
  lease.on_return([runtime, family, handle, armed] {
    // Unregistering comes first so that new cancels no longer find the handle; disarming then
    // deals with a cancel that took it earlier, by waiting for it or turning it into a no-op.
    runtime->unregister_interrupt(family, handle);
    armed->disarm();
  });
}

bool RecordsQueryContext::instrumentation_enabled() const { return services_->instrumentation_enabled(); }

void RecordsQueryContext::record_instrumentation(std::string_view target, std::string_view name,
                                                 json::Value payload) const {
  services_->record_instrumentation(target, name, std::move(payload));
}

bool RecordsQueryContext::is_state_current() const { return services_->state_generation() == state_generation_; }

std::expected<void, commands::CommandError> RecordsQueryContext::ensure_state_current(std::string_view label) const {
  if (is_state_current()) return {};
  return std::unexpected(
      commands::CommandError::blocked(std::string(label) + ": superseded by a newer project state"));
}

std::expected<std::shared_ptr<const ExpandedMetadataFile>, RecordsQueryError> RecordsQueryContext::expanded_metadata() {
  Lazy& lazy = *lazy_;
  // A failure is stored and the lambda returns normally, so the flag is set and the load is not
  // retried. An exception would leave the flag unset, and the next call would load again.
  std::call_once(lazy.metadata_once, [&] {
    if (!lazy.loaders.load) {
      lazy.metadata = std::unexpected(std::string(kNoMetadataLoader));
      return;
    }
    auto loaded = lazy.loaders.load(data_dir_);
    if (loaded) {
      lazy.metadata = std::move(*loaded);
    } else {
      // An invalid-arguments failure with the message "bad version" reaches the caller as
      // "expanded metadata: invalid args: bad version".
      lazy.metadata = std::unexpected((loaded.error().invalid_args ? "invalid args: " : "") + loaded.error().message);
    }
  });
  if (!lazy.metadata) return std::unexpected(RecordsQueryError::failed("expanded metadata: " + lazy.metadata.error()));
  return *lazy.metadata;
}

std::expected<std::shared_ptr<const ExpandedMetadataResolution>, RecordsQueryError>
RecordsQueryContext::metadata_resolution() {
  Lazy& lazy = *lazy_;
  std::call_once(lazy.resolution_once, [&] {
    // Runs the metadata load inside this call_once, which works because the two use separate
    // flags; re-entering the same flag would deadlock.
    auto metadata = expanded_metadata();
    if (!metadata) {
      // The prefixes add up: without a load function the caller reads "expanded metadata
      // resolution: internal error: expanded metadata: deployment metadata is not available".
      lazy.resolution = std::unexpected("internal error: " + metadata.error().message);
    } else if (!lazy.loaders.resolve) {
      lazy.resolution = std::unexpected(std::string(kNoMetadataLoader));
    } else {
      lazy.resolution = lazy.loaders.resolve(**metadata);
    }
  });
  if (!lazy.resolution) {
    return std::unexpected(RecordsQueryError::failed("expanded metadata resolution: " + lazy.resolution.error()));
  }
  return *lazy.resolution;
}

std::expected<RecordsQueryContext, commands::CommandError> begin_records_query(
    backend_session::BackendServices& services, std::string_view command, MetadataLoaders loaders) {
  // Held until the function returns, so the repair state, database, snapshot and generation are
  // all read under one hold of the project lock.
  auto guard = services.lock_project_operation(command);
  if (!guard) return std::unexpected(guard.error());
  if (services.records_db_state() == backend_session::RecordsDbState::recovery_required) {
    const auto reason = services.records_db_recovery_reason();
    return std::unexpected(commands::CommandError::blocked(std::string(command) + ": dataset database needs repair: " +
                                                           reason.value_or("records database requires repair")));
  }
  std::optional<records_db::RecordsDb> database = services.current_records_db();
  std::optional<RecordsQueryContext::Snapshot> snapshot;
  if (database) {
    // Taken only when there is a database, which keeps the constructor's rule that both are
    // present or both absent.
    auto taken = services.query_runtime().begin_query_snapshot();
    if (!taken) return std::unexpected(commands::CommandError::blocked(std::string(command) + ": " + taken.error()));
    snapshot.emplace(std::move(*taken));
  }
  return RecordsQueryContext(services, services.build_load_status(), services.data_dir(), std::move(database),
                             std::move(snapshot), services.state_generation(), std::move(loaders));
}

// Turns {" b", "a", "b", ""} into {"a", "b"}. A list with nothing but blanks gives none, which
// widens the scope to every detected transmitter.
std::optional<std::vector<std::string>> resolve_transmitter_scope(
    const std::optional<std::vector<std::string>>& specific_ids) {
  if (!specific_ids) return std::nullopt;
  std::vector<std::string> ids;
  for (const std::string& id : *specific_ids) {
    const std::string_view trimmed = fcsv::trim_white_space(id);
    // The trimmed view points into the caller's string, so a copy is stored.
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::nullopt;
  return ids;
}

// Splits the time into whole seconds and remaining nanoseconds before converting: 1.5 s becomes 1
// and 500000000, then (1 + 0.5) * 1000 = 1500.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace corv::records_query_context
