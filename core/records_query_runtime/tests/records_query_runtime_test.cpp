/*
 * Checks a runtime that numbers requests per query family and guards the dataset database while it
 * is replaced. The token tests issue and cancel numbers and ask which one is current; the
 * interrupt tests register callbacks and count how often a cancel or a newer request runs them;
 * the gate tests hold snapshots against a replacement that has to wait for them. Each test builds
 * its own runtime, so counting starts afresh and the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/records_query_runtime/records_query_runtime.h"

namespace corv::records_query_runtime {
namespace {

using namespace std::chrono_literals;
using F = RecordsQueryFamily;

// The callback keeps a reference to the counter, so the counter must outlive the handle and any
// runtime that may still call it.
QueryInterruptHandle counting_handle(std::atomic<int>& count) {
  return std::make_shared<const std::function<void()>>([&count] { ++count; });
}

TEST(QueryFamilies, NamesRoundTripAndMatchExactly) {
  // The cast relies on the family values running from 0 to kFamilyCount - 1 without gaps.
  for (std::size_t i = 0; i < kFamilyCount; ++i) {
    const auto family = static_cast<F>(i);
    EXPECT_EQ(family_from_name(family_name(family)), family);
  }
  EXPECT_EQ(family_name(F::det_range_summary), "det_range_summary");
  EXPECT_EQ(family_name(F::records_map), "records_map");
  // Wrong case, a trailing space, another ending and the empty name: matching neither folds case
  // nor trims.
  for (auto near_miss : {"Det_window", "det_window ", "detail_matrix_row", ""}) {
    EXPECT_FALSE(family_from_name(near_miss)) << near_miss;
  }
}

TEST(QueryTokens, CountPerFamilyAndSupersede) {
  RecordsQueryRuntime runtime;
  // A family that was never used has no current token, so 0 is not current either.
  EXPECT_FALSE(runtime.is_current(F::det_window, 0));
  EXPECT_EQ(runtime.issue_token(F::det_window), 1u);
  EXPECT_TRUE(runtime.is_current(F::det_window, 1));
  EXPECT_EQ(runtime.cancel_family(F::event_markers), 1u);  // never used: its first token
  EXPECT_EQ(runtime.issue_token(F::event_markers), 2u);
  EXPECT_EQ(runtime.issue_token(F::det_window), 2u);
  EXPECT_FALSE(runtime.is_current(F::det_window, 1));
  EXPECT_TRUE(runtime.is_current(F::det_window, 2));
}

TEST(QueryTokens, DatasetExplorerCancelLeavesTheSummaryFamiliesAlone) {
  RecordsQueryRuntime runtime;
  EXPECT_EQ(runtime.cancel_dataset_explorer(), 1u);
  // Had the explorer cancel reached this family, the issue below would answer 2 instead of 1.
  EXPECT_FALSE(runtime.is_current(F::det_range_summary, 0));
  EXPECT_EQ(runtime.issue_token(F::det_range_summary), 1u);
  EXPECT_EQ(runtime.issue_token(F::det_id_summary), 1u);
  runtime.issue_token(F::records_map);  // records_map at 2
  // The answer follows the records_map count: 1 from the first cancel, 2 from the issue above, 3
  // now.
  EXPECT_EQ(runtime.cancel_dataset_explorer(), 3u);
  EXPECT_TRUE(runtime.is_current(F::det_range_summary, 1));
}

TEST(QueryTokens, CancelAllSupersedesOnlyFamiliesInUse) {
  RecordsQueryRuntime runtime;
  // With no family in use this changes nothing, so the first bin_detail token is still 1.
  runtime.cancel_all();
  EXPECT_EQ(runtime.issue_token(F::bin_detail), 1u);
  runtime.cancel_all();
  EXPECT_FALSE(runtime.is_current(F::bin_detail, 1));
  EXPECT_TRUE(runtime.is_current(F::bin_detail, 2));
  // Neither cancel_all counted for records_map, which had no token yet, so its first one is 1.
  EXPECT_EQ(runtime.issue_token(F::records_map), 1u);
}

TEST(QueryInterrupts, CancelsReachTheirFamiliesUntilUnregistered) {
  RecordsQueryRuntime runtime;
  std::atomic<int> window{0}, summary{0};
  auto window_handle = counting_handle(window);
  auto summary_handle = counting_handle(summary);
  runtime.register_interrupt(F::det_window, window_handle);
  // The same handle registered twice is held twice, so one cancel of the family adds 2 to its
  // count.
  runtime.register_interrupt(F::det_window, window_handle);
  runtime.register_interrupt(F::det_id_summary, summary_handle);

  runtime.cancel_family(F::det_window);
  EXPECT_EQ(window, 2);
  runtime.cancel_dataset_explorer();
  EXPECT_EQ(window, 4);
  EXPECT_EQ(summary, 0);
  // No token of det_id_summary was ever issued, yet its interrupt runs: cancel_all skips unused
  // families only when counting tokens.
  runtime.cancel_all();
  EXPECT_EQ(window, 6);
  EXPECT_EQ(summary, 1);

  runtime.unregister_interrupt(F::det_window, window_handle);  // both registrations go
  runtime.cancel_all();
  EXPECT_EQ(window, 6);
  EXPECT_EQ(summary, 2);
  runtime.issue_token(F::event_markers);  // a newer request of another family interrupts nothing
  EXPECT_EQ(summary, 2);
}

// A statement still running for an older token holds the engine's threads for an answer nobody takes:
// a newer request of its family stops it, and every cancel has superseded the token before the
// interrupt arrives (a request that checks its token after the interrupt sees it stale).
TEST(QueryInterrupts, NewerTokensAndCancelsStopStatementsOfOlderTokens) {
  struct Case {
    const char* name;
    std::function<void(RecordsQueryRuntime&)> act;
    bool reaches_window;
  };
  const std::vector<Case> cases = {
      {"newer det_window request", [](RecordsQueryRuntime& r) { r.issue_token(F::det_window); }, true},
      {"newer det_id_summary request", [](RecordsQueryRuntime& r) { r.issue_token(F::det_id_summary); }, false},
      {"family cancel", [](RecordsQueryRuntime& r) { r.cancel_family(F::det_window); }, true},
      {"explorer cancel", [](RecordsQueryRuntime& r) { r.cancel_dataset_explorer(); }, true},
      {"cancel all", [](RecordsQueryRuntime& r) { r.cancel_all(); }, true},
  };
  for (const auto& c : cases) {
    RecordsQueryRuntime runtime;
    const auto token = runtime.issue_token(F::det_window);
    int interrupts = 0;
    bool stale_when_interrupted = false;
    // The callback asks the runtime again from inside the interrupt, so interrupts must not run
    // under a non-recursive lock that is_current also takes. The flag stays false when no
    // interrupt arrives, which is why it can be compared with reaches_window below.
    auto handle = std::make_shared<const std::function<void()>>([&] {
      ++interrupts;
      stale_when_interrupted = !runtime.is_current(F::det_window, token);
    });
    // Registered after the token is issued, so that only the action under test can run the
    // interrupt.
    runtime.register_interrupt(F::det_window, handle);
    c.act(runtime);
    EXPECT_EQ(interrupts, c.reaches_window ? 1 : 0) << c.name;
    EXPECT_EQ(stale_when_interrupted, c.reaches_window) << c.name;
    EXPECT_EQ(runtime.is_current(F::det_window, token), !c.reaches_window) << c.name;
  }
}

TEST(SnapshotGate, ReplacementRefusesNewSnapshotsAndStalesTokens) {
  RecordsQueryRuntime runtime;
  const auto token = runtime.issue_token(F::det_window);
  ASSERT_TRUE(runtime.begin_replacement(1s));  // nothing active: clear at once
  EXPECT_TRUE(runtime.replacing());
  // The cancel moved the family on to token + 1, but while a replacement runs even the newest
  // token is not current.
  EXPECT_FALSE(runtime.is_current(F::det_window, token + 1));
  auto refused = runtime.begin_query_snapshot();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dataset database replacement is in progress");
  EXPECT_EQ(runtime.active_snapshots(), 0u);
  runtime.end_replacement();
  EXPECT_TRUE(runtime.is_current(F::det_window, token + 1));  // begin_replacement cancelled all
  EXPECT_TRUE(runtime.begin_query_snapshot());
  EXPECT_EQ(runtime.active_snapshots(), 0u);  // the snapshot was a temporary
}

TEST(SnapshotGate, ReplacementWaitsForHeldSnapshots) {
  RecordsQueryRuntime runtime;
  // The optional lets the other thread end the snapshot's life early with reset().
  auto held = std::make_optional(*runtime.begin_query_snapshot());
  EXPECT_EQ(runtime.active_snapshots(), 1u);
  // Declared after the runtime and the snapshot, so the thread is joined before either is
  // destroyed.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    held.reset();
  });
  // The limit of 10 s is far above the 50 ms hold, so success comes from the release and not from
  // a lucky timeout.
  EXPECT_TRUE(runtime.begin_replacement(10s));
  EXPECT_EQ(runtime.active_snapshots(), 0u);
  runtime.end_replacement();
}

TEST(SnapshotGate, TimedOutReplacementReopensTheGate) {
  RecordsQueryRuntime runtime;
  auto held = *runtime.begin_query_snapshot();
  auto blocked = runtime.begin_replacement(20ms);
  ASSERT_FALSE(blocked);
  // The error is the number of snapshots still active when the 20 ms ran out, here the one in
  // held.
  EXPECT_EQ(blocked.error(), 1u);
  // A replacement that timed out needs no end_replacement: the gate is open again by itself.
  EXPECT_FALSE(runtime.replacing());
  EXPECT_TRUE(runtime.begin_query_snapshot());
}

TEST(SnapshotGate, MovedSnapshotReleasesOnce) {
  RecordsQueryRuntime runtime;
  {
    auto first = *runtime.begin_query_snapshot();
    // Both objects are destroyed at the end of the block, but only the one that was moved into may
    // lower the count.
    RecordsQuerySnapshot second(std::move(first));
    EXPECT_EQ(runtime.active_snapshots(), 1u);
  }
  EXPECT_EQ(runtime.active_snapshots(), 0u);
}

}  // namespace
}  // namespace corv::records_query_runtime
