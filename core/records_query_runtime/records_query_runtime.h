#pragma once

// Coordination of records queries with each other and with replacements of the records database.
//
// Request tokens: each query family has a counter; a request draws the next number and is current
// while no newer number was drawn for its family and no replacement is in progress. Interrupt
// handles: a running statement registers its connection's handle under its family, so a cancel can
// stop it at once. Snapshot gate: a query holds a snapshot while it uses the database; a replacement
// refuses new snapshots and waits, with a time limit, until the held ones are released.
//
// Thread safety: every member function may be called from any thread. Three mutexes (tokens,
// handles, gate) are never held together, and interrupts run with none of them held.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corv::records_query_runtime {

// The twelve query families, by index.
enum class RecordsQueryFamily : std::uint8_t {
  det_range_summary,
  event_markers,
  receiver_diagnostics,
  det_id_summary,
  det_window,
  density_histogram,
  detail_matrix,
  detail_matrix_rows,
  range_summary,
  ranked_summary,
  bin_detail,
  records_map,
};

inline constexpr std::size_t kFamilyCount = 12;

// The family's name, as messages and the cancel command write it.
std::string_view family_name(RecordsQueryFamily family);
// The family whose name equals `name` byte for byte; none for anything else.
std::optional<RecordsQueryFamily> family_from_name(std::string_view name);

// A request number within one family; the first is 1.
using RecordsQueryToken = std::uint64_t;

// Stops the statement running on one connection (nothing when none runs). Handles are shared and
// compared by identity (the pointer).
using QueryInterruptHandle = std::shared_ptr<const std::function<void()>>;

inline constexpr std::string_view kReplacementInProgress = "Dataset database replacement is in progress";

class RecordsQueryRuntime;

// Held by a query while it uses the database; releasing it (destruction) lowers the active count.
// Move-only. The runtime must outlive it.
class RecordsQuerySnapshot {
 public:
  RecordsQuerySnapshot(RecordsQuerySnapshot&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
  RecordsQuerySnapshot& operator=(RecordsQuerySnapshot&&) = delete;
  ~RecordsQuerySnapshot();

 private:
  friend class RecordsQueryRuntime;
  explicit RecordsQuerySnapshot(RecordsQueryRuntime* runtime) : runtime_(runtime) {}
  RecordsQueryRuntime* runtime_;
};

class RecordsQueryRuntime {
 public:
  RecordsQueryRuntime() = default;
  RecordsQueryRuntime(const RecordsQueryRuntime&) = delete;
  RecordsQueryRuntime& operator=(const RecordsQueryRuntime&) = delete;

  // The family's next token (1 for its first). The family's statements running now belong to older
  // tokens and are interrupted.
  RecordsQueryToken issue_token(RecordsQueryFamily family);
  // True while no replacement is in progress and `token` is the family's latest; a family that never
  // drew a token has no current token.
  bool is_current(RecordsQueryFamily family, RecordsQueryToken token) const;

  void register_interrupt(RecordsQueryFamily family, QueryInterruptHandle handle);
  // Removes every registration of this same handle; the family's entry goes when it empties.
  void unregister_interrupt(RecordsQueryFamily family, const QueryInterruptHandle& handle);

  // Supersedes the family, then interrupts its running statements; answers the new latest token.
  // In that order a statement is either interrupted or started after the newer token was drawn, so
  // its request's next token check stops it.
  RecordsQueryToken cancel_family(RecordsQueryFamily family);
  // The same for the ten Dataset explorer families (all but det_range_summary and det_id_summary);
  // answers the largest new token.
  RecordsQueryToken cancel_dataset_explorer();
  // Interrupts every registered statement and supersedes every family that has drawn a token.
  void cancel_all();

  // A snapshot, or `kReplacementInProgress` while a replacement is in progress.
  std::expected<RecordsQuerySnapshot, std::string> begin_query_snapshot();
  // Marks a replacement in progress, cancels every query and waits up to `timeout` for the active
  // snapshots to be released. Clear: the replacement stays in progress until `end_replacement`.
  // Otherwise the replacement is abandoned (the gate reopens) and the number of snapshots still
  // active is answered.
  std::expected<void, std::uint64_t> begin_replacement(std::chrono::milliseconds timeout);
  // Reopens the gate and wakes every waiter.
  void end_replacement();

  // Observation for tests and status: snapshots held now, and whether a replacement is in progress.
  std::uint64_t active_snapshots() const;
  bool replacing() const;

 private:
  friend class RecordsQuerySnapshot;
  void release_snapshot();
  RecordsQueryToken bump_locked(RecordsQueryFamily family);  // tokens_mutex_ held
  std::vector<QueryInterruptHandle> family_handles(RecordsQueryFamily family) const;

  mutable std::mutex tokens_mutex_;
  std::map<RecordsQueryFamily, RecordsQueryToken> latest_tokens_;

  mutable std::mutex handles_mutex_;
  std::map<RecordsQueryFamily, std::vector<QueryInterruptHandle>> interrupt_handles_;

  mutable std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  std::uint64_t active_snapshots_ = 0;
  bool replacing_ = false;
};

}  // namespace corv::records_query_runtime
