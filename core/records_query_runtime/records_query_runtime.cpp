/*
 * Decides which records queries may go on and when the database may be replaced. A request draws a
 * number for its family, which makes earlier numbers stale, and interrupts what the family has
 * registered; cancels work the same way without a query behind them. A replacement closes the
 * gate, then repeats a cancel of everything until the snapshot count reaches zero or its time is
 * up. Numbers always move before interrupts are sent, and the interrupts run on copies of the
 * handle lists, outside the locks.
 */
#include "core/records_query_runtime/records_query_runtime.h"

#include <algorithm>

namespace corv::records_query_runtime {
namespace {

// How often a replacement interrupts the statements still running while it waits for their snapshots.
constexpr std::chrono::milliseconds kReplacementInterruptEvery{100};

// A name's position must equal its family's enum value, because the lookups below cast between the
// two. For example, "bin_detail" stands at index 10, the value of RecordsQueryFamily::bin_detail.
constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "det_range_summary", "event_markers", "receiver_diagnostics", "det_id_summary",
    "det_window",        "density_histogram", "detail_matrix",    "detail_matrix_rows",
    "range_summary",     "ranked_summary",    "bin_detail",       "records_map",
};

// The Dataset explorer families, in the order a cancel interrupts them.
constexpr std::array<RecordsQueryFamily, 10> kDatasetExplorerFamilies = {
    RecordsQueryFamily::density_histogram, RecordsQueryFamily::det_window,
    RecordsQueryFamily::event_markers,     RecordsQueryFamily::receiver_diagnostics,
    RecordsQueryFamily::detail_matrix,     RecordsQueryFamily::detail_matrix_rows,
    RecordsQueryFamily::range_summary,     RecordsQueryFamily::ranked_summary,
    RecordsQueryFamily::bin_detail,        RecordsQueryFamily::records_map,
};

// Skips null handles and empty functions, since calling an empty std::function throws.
void interrupt_each(const std::vector<QueryInterruptHandle>& handles) {
  for (const auto& handle : handles) {
    if (handle && *handle) (*handle)();
  }
}

}  // namespace

// The index is not checked, so `family` must be one of the declared enumerators.
std::string_view family_name(RecordsQueryFamily family) {
  return kFamilyNames[static_cast<std::size_t>(family)];
}

std::optional<RecordsQueryFamily> family_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFamilyNames.size(); ++i) {
    if (kFamilyNames[i] == name) return static_cast<RecordsQueryFamily>(i);
  }
  return std::nullopt;
}

// A moved-from snapshot holds a null runtime, so the count drops once however often the snapshot
// was moved.
RecordsQuerySnapshot::~RecordsQuerySnapshot() {
  if (runtime_) runtime_->release_snapshot();
}

RecordsQueryToken RecordsQueryRuntime::bump_locked(RecordsQueryFamily family) {
  // The map creates a missing counter at 0, so a family's first token is 1 and 0 is never handed
  // out.
  return ++latest_tokens_[family];
}

// A request must draw its token before it registers its own handle; in the other order it would
// interrupt itself.
RecordsQueryToken RecordsQueryRuntime::issue_token(RecordsQueryFamily family) {
  RecordsQueryToken token;
  {
    std::lock_guard lock(tokens_mutex_);
    token = bump_locked(family);
  }
  // The family's running statements answer older tokens: their answers would be dropped, so they
  // stop now instead of holding the engine's threads while the newer request runs.
  interrupt_each(family_handles(family));
  return token;
}

// Returns a copy whose shared pointers keep the functions alive, so a handle may still be called
// shortly after it was unregistered.
std::vector<QueryInterruptHandle> RecordsQueryRuntime::family_handles(RecordsQueryFamily family) const {
  std::lock_guard lock(handles_mutex_);
  const auto found = interrupt_handles_.find(family);
  return found == interrupt_handles_.end() ? std::vector<QueryInterruptHandle>() : found->second;
}

bool RecordsQueryRuntime::is_current(RecordsQueryFamily family, RecordsQueryToken token) const {
  {
    std::lock_guard gate(gate_mutex_);
    if (replacing_) return false;
  }
  std::lock_guard lock(tokens_mutex_);
  const auto found = latest_tokens_.find(family);
  return found != latest_tokens_.end() && found->second == token;
}

void RecordsQueryRuntime::register_interrupt(RecordsQueryFamily family, QueryInterruptHandle handle) {
  std::lock_guard lock(handles_mutex_);
  interrupt_handles_[family].push_back(std::move(handle));
}

void RecordsQueryRuntime::unregister_interrupt(RecordsQueryFamily family, const QueryInterruptHandle& handle) {
  std::lock_guard lock(handles_mutex_);
  const auto found = interrupt_handles_.find(family);
  if (found == interrupt_handles_.end()) return;
  std::erase(found->second, handle);
  if (found->second.empty()) interrupt_handles_.erase(found);
}

RecordsQueryToken RecordsQueryRuntime::cancel_family(RecordsQueryFamily family) { return issue_token(family); }

RecordsQueryToken RecordsQueryRuntime::cancel_dataset_explorer() {
  RecordsQueryToken largest = 0;
  {
    std::lock_guard lock(tokens_mutex_);
    // All ten counters move under one lock before the first interrupt. With latest tokens of 4 and
    // 7 and the rest unused, the answer is 8.
    for (auto family : kDatasetExplorerFamilies) largest = std::max(largest, bump_locked(family));
  }
  std::vector<QueryInterruptHandle> handles;
  {
    std::lock_guard lock(handles_mutex_);
    for (auto family : kDatasetExplorerFamilies) {
      if (const auto found = interrupt_handles_.find(family); found != interrupt_handles_.end()) {
        handles.insert(handles.end(), found->second.begin(), found->second.end());
      }
    }
  }
  interrupt_each(handles);
  return largest;
}

void RecordsQueryRuntime::cancel_all() {
  {
    std::lock_guard lock(tokens_mutex_);
    // Families without a token need no entry, because is_current already answers false for them.
    for (auto& [family, token] : latest_tokens_) ++token;
  }
  std::vector<QueryInterruptHandle> handles;
  {
    std::lock_guard lock(handles_mutex_);
    for (const auto& [family, registered] : interrupt_handles_) {
      handles.insert(handles.end(), registered.begin(), registered.end());
    }
  }
  interrupt_each(handles);
}

std::expected<RecordsQuerySnapshot, std::string> RecordsQueryRuntime::begin_query_snapshot() {
  // The check and the count share one lock: a query is either counted before the replacement sets
  // its flag, or refused.
  std::lock_guard gate(gate_mutex_);
  if (replacing_) return std::unexpected(std::string(kReplacementInProgress));
  ++active_snapshots_;
  return RecordsQuerySnapshot(this);
}

void RecordsQueryRuntime::release_snapshot() {
  std::lock_guard gate(gate_mutex_);
  if (active_snapshots_ > 0) --active_snapshots_;
  if (active_snapshots_ == 0) gate_changed_.notify_all();
}

std::expected<void, std::uint64_t> RecordsQueryRuntime::begin_replacement(std::chrono::milliseconds timeout) {
  {
    std::lock_guard gate(gate_mutex_);
    // Set before the first cancel, so from here on the snapshot count can only fall.
    replacing_ = true;
  }
  // An interrupt reaches only a statement that is already running: one that was about to start when
  // it came would run to its end. So running statements are interrupted again at short intervals until
  // every snapshot is released.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    cancel_all();
    std::unique_lock gate(gate_mutex_);
    // The wait ends at the next interrupt round or at the deadline, whichever is earlier. A
    // timeout of 150 ms gives one slice of 100 ms and one of about 50 ms.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kReplacementInterruptEvery);
    if (gate_changed_.wait_until(gate, slice, [this] { return active_snapshots_ == 0; })) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      // The gate reopens under the same lock that reads the count, so the number answered is the
      // one that held at that moment.
      replacing_ = false;
      gate_changed_.notify_all();
      return std::unexpected(active_snapshots_);
    }
  }
}

void RecordsQueryRuntime::end_replacement() {
  std::lock_guard gate(gate_mutex_);
  replacing_ = false;
  gate_changed_.notify_all();
}

std::uint64_t RecordsQueryRuntime::active_snapshots() const {
  std::lock_guard gate(gate_mutex_);
  return active_snapshots_;
}

bool RecordsQueryRuntime::replacing() const {
  std::lock_guard gate(gate_mutex_);
  return replacing_;
}

}  // namespace corv::records_query_runtime
