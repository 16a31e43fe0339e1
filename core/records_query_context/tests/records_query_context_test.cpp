// The records query context against real DuckDB connections: tokens and supersession, interrupts of
// running statements, interrupts that arrive after a connection went back to the pool, the
// replacement gate and its wait, the project-state check, the metadata loaded once, and the scope.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "core/records_query_context/records_query_context.h"
#include "tests/support/test_support.h"

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_resolution/metadata_resolution.h"

namespace corv::records_query_context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backend_session::BackendServices;

// A statement that runs until it is interrupted.
constexpr std::string_view kEndless = "SELECT count(*) FROM range(1000000000000000) a";

// Services whose current database is a read-only file handle, so queries get pooled connections.
class QueryContextTest : public ::testing::Test {
 protected:
  // The read-write open runs first and its result is dropped within the same statement, so that
  // handle is gone before the read-only one is opened on the same file. An ASSERT that fails here
  // ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    const fs::path file = scratch_.path() / "records.duckdb";
    ASSERT_TRUE(records_db::RecordsDb::open_read_write(file));
    auto database = records_db::RecordsDb::open_read_only(file);
    ASSERT_TRUE(database) << database.error().message;
    auto log = operation_log::OperationLog::create(operation_log::default_config(scratch_.path() / "logs"));
    services_ = std::make_unique<BackendServices>(scratch_.path(), "test", std::move(log), std::move(*database));
  }

  // Throws instead of asserting, because the ASSERT macros need a function that returns void.
  // Gtest reports the exception as a failure of the running test. Without `loaders` the context
  // gets a default-constructed MetadataLoaders.
  RecordsQueryContext begin(std::string_view command, MetadataLoaders loaders = {}) {
    auto context = begin_records_query(*services_, command, std::move(loaders));
    if (!context) throw std::runtime_error(context.error().message);
    return std::move(*context);
  }

  records_query_runtime::RecordsQueryRuntime& runtime() { return services_->query_runtime(); }

  // Members are destroyed in reverse order, so `services_` and the database handle it took over go
  // before the directory they were opened in. Keep this order.
  corv::testing::ScratchDir scratch_;
  std::unique_ptr<BackendServices> services_;
};

// Runs `sql` on `lease`'s connection on another thread; the future holds its failure code, if any.
std::future<std::optional<std::string>> run_async(records_db::RecordsConnectionLease& lease, std::string_view sql) {
  // The lease is captured by reference and `sql` is only a view, so both must outlive the
  // statement. A future from std::async also waits in its destructor: an endless statement has to
  // be interrupted before its future goes out of scope, or the test hangs there.
  return std::async(std::launch::async, [&lease, sql]() -> std::optional<std::string> {
    auto result = lease.connection().query(sql);
    if (result) return std::nullopt;
    return result.error().code;
  });
}

// An interrupt reaches only a statement that is already running, and the thread may not have started it
// yet: cancels `family` again until the statement stops (or 10 s pass).
bool cancel_until_stopped(BackendServices& services, RecordsQueryFamily family,
                          std::future<std::optional<std::string>>& running) {
  // Every round draws a new token for the family, so a test can't predict the token number after
  // this call, only that earlier ones are stale.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    services.cancel_records_query_family(family);
    // The wait is also the pause between cancels, which gives about 200 rounds within the 10 s.
    if (running.wait_for(50ms) == std::future_status::ready) return true;
  }
  return false;
}

// Needs no statement and no lease: tokens alone decide here. The request draws 1, the cancel draws
// 2 from the same counter, and the next request gets 3.
TEST_F(QueryContextTest, ANewerRequestOrACancelSupersedesTheRunningOneAtItsNextCheck) {
  RecordsQueryContext context = begin("detail_matrix");
  const auto first = context.issue_token(RecordsQueryFamily::detail_matrix);
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(context.ensure_current(RecordsQueryFamily::detail_matrix, first));

  // A cancel between statements interrupts nothing but stops the query at its next check.
  EXPECT_EQ(services_->cancel_records_query_family(RecordsQueryFamily::detail_matrix), 2u);
  EXPECT_EQ(context.ensure_current(RecordsQueryFamily::detail_matrix, first).error(),
            RecordsQueryError::superseded("detail_matrix: superseded by a newer request"));
  // Other families are untouched.
  const auto other = context.issue_token(RecordsQueryFamily::records_map);
  EXPECT_TRUE(context.is_token_current(RecordsQueryFamily::records_map, other));
  // The cancel used up number 2, so this is 3 and not 2. The draw for records_map did not move
  // this counter.
  EXPECT_EQ(context.issue_token(RecordsQueryFamily::detail_matrix), 3u);
}

// The statement runs on a second thread while this one cancels first a different family, then its
// own. The pause before the first cancel makes it likely that the statement is already running, so
// that surviving the cancel means something.
TEST_F(QueryContextTest, ACancelInterruptsTheRunningStatementOfItsFamilyOnly) {
  RecordsQueryContext context = begin("range_summary");
  const auto token = context.issue_token(RecordsQueryFamily::range_summary);
  auto lease = context.database()->lease_read_connection("range_summary");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->pooled());
  context.register_lease_interrupt(RecordsQueryFamily::range_summary, *lease);
  auto running = run_async(*lease, kEndless);
  std::this_thread::sleep_for(50ms);

  services_->cancel_records_query_family(RecordsQueryFamily::records_map);  // another family
  // A timeout is the wanted result: the statement is still running 100 ms after the other family
  // was cancelled.
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(cancel_until_stopped(*services_, RecordsQueryFamily::range_summary, running));
  EXPECT_EQ(running.get(), std::string(duckdb::error_code::interrupted));
  // The token is 1 and each cancel drew a higher number, so the request is stale as well as
  // interrupted.
  EXPECT_FALSE(context.is_token_current(RecordsQueryFamily::range_summary, token));
}

// The same kind of failure is translated before and after a cancel of the family. Before, it is an
// internal error with its own message; afterwards it becomes a blocked answer that names the
// supersession.
TEST_F(QueryContextTest, AStatementStoppedByACancelIsAnsweredAsSupersededNotAsAnInternalError) {
  RecordsQueryContext context = begin("receiver_diagnostics");
  // The token is not kept, since command_error receives only the failure: the context itself has
  // to know which request it judges.
  context.issue_token(RecordsQueryFamily::receiver_diagnostics);
  // Before any cancel a failure is what it says, whatever other families do.
  const auto failure = RecordsQueryError::failed("receiver_diagnostics serials query DIAG: disk gone");
  services_->cancel_records_query_family(RecordsQueryFamily::records_map);
  EXPECT_EQ(context.command_error(failure), commands::CommandError::internal(failure.message));
  const auto refused = RecordsQueryError::invalid_args("receiver_diagnostics: bad serial");
  EXPECT_EQ(context.command_error(refused), commands::CommandError::invalid_args(refused.message));

  auto lease = context.database()->lease_read_connection("receiver_diagnostics");
  ASSERT_TRUE(lease);
  context.register_lease_interrupt(RecordsQueryFamily::receiver_diagnostics, *lease);
  auto running = run_async(*lease, kEndless);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(cancel_until_stopped(*services_, RecordsQueryFamily::receiver_diagnostics, running));
  ASSERT_EQ(running.get(), std::string(duckdb::error_code::interrupted));

  // Built by hand with the same `failed` kind as `failure` above. What changed in between is that
  // the cancels moved the family past this request's token.
  const auto interrupted = RecordsQueryError::failed("receiver_diagnostics serials query DIAG: INTERRUPT Error: Interrupted!");
  EXPECT_EQ(context.command_error(interrupted),
            commands::CommandError::blocked("receiver_diagnostics: superseded by a newer request"));
  // An invalid request stays invalid.
  EXPECT_EQ(context.command_error(refused), commands::CommandError::invalid_args(refused.message));
}

TEST_F(QueryContextTest, AnInterruptThatArrivesAfterTheConnectionWentBackToThePoolDoesNothing) {
  RecordsQueryContext context = begin("bin_detail");
  // A cancel interrupts the family's handles in registration order; the first one holds the cancel
  // until released, so the lease's interrupt is delivered only after the lease was returned.
  std::latch cancel_reached_blocker(1);
  std::promise<void> release_blocker;
  // A std::function needs a copyable callable and a plain future can only be moved, so the blocker
  // captures a shared future.
  auto released = release_blocker.get_future().share();
  // Runs on the cancelling thread and keeps it there. The latch is captured by reference and
  // starts at 1, so this function may run only once: counting a latch down below zero is
  // undefined.
  auto blocker = std::make_shared<const std::function<void()>>([&cancel_reached_blocker, released] {
    cancel_reached_blocker.count_down();
    released.wait();
  });
  context.register_interrupt(RecordsQueryFamily::bin_detail, blocker);

  // The lease sits in an optional so that it can be returned in the middle of the test with
  // reset().
  std::optional<records_db::RecordsConnectionLease> first(*context.database()->lease_read_connection("bin_detail"));
  context.register_lease_interrupt(RecordsQueryFamily::bin_detail, *first);
  // Needs its own thread, because the cancel does not come back until the blocker is released
  // further down.
  auto cancel = std::async(std::launch::async,
                           [&] { return services_->cancel_records_query_family(RecordsQueryFamily::bin_detail); });
  cancel_reached_blocker.wait();  // the cancel holds its copy of both handles now

  first.reset();  // back to the pool: the registration ends here
  auto second = context.database()->lease_read_connection("other query");
  ASSERT_TRUE(second);
  // Zero idle connections means the pool handed its returned connection to `second`. With a
  // different connection the late interrupt could not hit this statement, and the test would prove
  // nothing.
  ASSERT_EQ(context.database()->idle_read_connections(), 0u) << "the second lease should reuse the connection";
  auto running = run_async(*second, kEndless);
  // Gives the new statement time to start, so that an interrupt wrongly delivered to the
  // connection would find something to stop.
  std::this_thread::sleep_for(50ms);
  release_blocker.set_value();
  cancel.get();  // the late interrupt has been delivered (or skipped) by now

  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout) << "the returned connection was interrupted";
  // Has to come before the next cancels, which would otherwise run the blocker again and count its
  // latch below zero. The second lease is registered only now, so the late cancel could not have
  // reached it through a registration of its own.
  context.unregister_interrupt(RecordsQueryFamily::bin_detail, blocker);
  context.register_lease_interrupt(RecordsQueryFamily::bin_detail, *second);
  ASSERT_TRUE(cancel_until_stopped(*services_, RecordsQueryFamily::bin_detail, running));
  EXPECT_EQ(running.get(), std::string(duckdb::error_code::interrupted));
}

// Plays a whole replacement against one running query. This thread waits in begin_replacement
// while another one acts as the query, notices the interrupt and gives up its lease and context,
// which lets the wait end.
TEST_F(QueryContextTest, AReplacementStopsRunningQueriesWaitsForTheirSnapshotsAndRefusesNewOnes) {
  std::optional<RecordsQueryContext> context(begin("density_histogram"));
  const auto token = context->issue_token(RecordsQueryFamily::density_histogram);
  std::optional<records_db::RecordsConnectionLease> lease(
      *context->database()->lease_read_connection("density_histogram"));
  context->register_lease_interrupt(RecordsQueryFamily::density_histogram, *lease);
  auto running = run_async(*lease, kEndless);
  std::this_thread::sleep_for(50ms);

  // The query: its statement is interrupted, it sees its token stale and lets everything go.
  auto query = std::async(std::launch::async, [&] {
    // Blocks until the replacement's interrupt ends the statement, so nothing below runs before
    // the replacement has begun.
    const auto failure = running.get();
    const bool stale = !context->is_token_current(RecordsQueryFamily::density_histogram, token);
    // The lease goes back before the context, and with it the snapshot, is released. By the time
    // the replacement may proceed, this query no longer uses a connection.
    lease.reset();
    context.reset();
    return failure == std::string(duckdb::error_code::interrupted) && stale;
  });
  const auto start = std::chrono::steady_clock::now();
  auto replacement = runtime().begin_replacement(30s);

  ASSERT_TRUE(replacement) << replacement.error() << " snapshot(s) still held";
  // Well under the 30 s limit, which shows that the wait ended because the snapshot was released
  // and not because time ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(query.get());
  auto refused = begin_records_query(*services_, "ranked_summary");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            commands::CommandError::blocked("ranked_summary: Dataset database replacement is in progress"));
  // A successful begin_replacement leaves the gate closed, so queries stay refused until this
  // call.
  runtime().end_replacement();
  EXPECT_TRUE(begin_records_query(*services_, "ranked_summary"));
}

// The context holds its snapshot through the whole wait, so the replacement must give up with a
// count of 1. No end_replacement follows: the failed call has already reopened the gate.
TEST_F(QueryContextTest, AReplacementThatTimesOutIsAbandonedAndQueriesRunAgain) {
  std::optional<RecordsQueryContext> stuck(begin("det_window"));  // never reaches a check
  EXPECT_TRUE(stuck->holds_snapshot());
  EXPECT_EQ(runtime().active_snapshots(), 1u);

  const auto replacement = runtime().begin_replacement(150ms);

  ASSERT_FALSE(replacement);
  EXPECT_EQ(replacement.error(), 1u);
  EXPECT_FALSE(runtime().replacing());
  // This context is a temporary and releases its snapshot at the end of the statement, which is
  // why the count below can reach 0 once `stuck` is gone.
  EXPECT_TRUE(begin_records_query(*services_, "det_window"));
  stuck.reset();
  EXPECT_EQ(runtime().active_snapshots(), 0u);
}

// Project state is checked apart from tokens: no token is drawn here, yet the answer is refused
// after the invalidation.
TEST_F(QueryContextTest, AnAnswerComputedAgainstAnOlderProjectStateIsDropped) {
  RecordsQueryContext context = begin("records_map");
  EXPECT_TRUE(context.ensure_state_current("records_map"));

  services_->invalidate_records_queries();  // a saved metadata change

  EXPECT_FALSE(context.is_state_current());
  EXPECT_EQ(context.ensure_state_current("records_map").error(),
            commands::CommandError::blocked("records_map: superseded by a newer project state"));
  // A context begun after the change is current, so the invalidation affects contexts already open
  // and does not block later ones.
  EXPECT_TRUE(begin("records_map").is_state_current());
}

// Counts loader calls and changes what the loader would return, so a second load in the same
// context would show up both as a count of 2 and as the text "second".
TEST_F(QueryContextTest, MetadataIsLoadedOncePerContextAndItsFailureIsKept) {
  int loads = 0;
  std::string content = "first";
  MetadataLoaders loaders{
      [&](const fs::path&) -> std::expected<std::shared_ptr<const ExpandedMetadataFile>, MetadataFailure> {
        ++loads;
        ExpandedMetadataFile file;
        file.updated_at = content;
        return std::make_shared<const ExpandedMetadataFile>(std::move(file));
      },
      [](const ExpandedMetadataFile& file) {
        ExpandedMetadataResolution resolution;
        resolution.transmitters.push_back({*file.updated_at + "-index", "serial"});
        return std::make_shared<const ExpandedMetadataResolution>(std::move(resolution));
      }};
  RecordsQueryContext context = begin("detail_matrix", loaders);

  // Asking for the resolution first makes the context load the file on the way, because the
  // resolver takes the file as its input: "first" becomes "first-index".
  EXPECT_EQ((*context.metadata_resolution())->transmitters.at(0).transmitter_id, "first-index");
  content = "second";
  EXPECT_EQ((*context.expanded_metadata())->updated_at, "first");
  EXPECT_EQ(loads, 1);
  // A new context does not share the earlier one's result. It loads again and sees the changed
  // content.
  EXPECT_EQ((*begin("detail_matrix", loaders).expanded_metadata())->updated_at, "second");

  struct Case {
    MetadataFailure failure;
    std::string metadata_error;
    std::string resolution_error;
  };
  // The flag in MetadataFailure selects the wording: true puts "invalid args: " before the
  // message, false leaves "disk gone" as it is. The resolution error then wraps the whole metadata
  // error behind its own prefix and "internal error: ".
  for (const Case& c : {Case{{true, "bad station"}, "expanded metadata: invalid args: bad station",
                             "expanded metadata resolution: internal error: expanded metadata: invalid args: bad station"},
                        Case{{false, "disk gone"}, "expanded metadata: disk gone",
                             "expanded metadata resolution: internal error: expanded metadata: disk gone"}}) {
    int failing_loads = 0;
    RecordsQueryContext failing =
        begin("detail_matrix", {[&](const fs::path&) -> std::expected<std::shared_ptr<const ExpandedMetadataFile>,
                                                                     MetadataFailure> {
                                  ++failing_loads;
                                  return std::unexpected(c.failure);
                                },
                                {}});
    EXPECT_EQ(failing.metadata_resolution().error(), RecordsQueryError::failed(c.resolution_error));
    EXPECT_EQ(failing.expanded_metadata().error(), RecordsQueryError::failed(c.metadata_error));
    // The third request that depends on the file. The loader still ran once, so a failure is kept
    // like a success and not retried within the context.
    EXPECT_EQ(failing.expanded_metadata().error(), RecordsQueryError::failed(c.metadata_error));
    EXPECT_EQ(failing_loads, 1);
  }
}

// No usable id means no restriction, which is nullopt and not an empty list. Two blank entries
// therefore give the same result as no list at all.
TEST(TransmitterScope, CriteriaIdsAreTrimmedSortedAndUniqueOrEveryTransmitter) {
  using Ids = std::vector<std::string>;
  EXPECT_EQ(resolve_transmitter_scope(Ids{"B", "A", "B"}), (Ids{"A", "B"}));
  // Trimming comes before the duplicate check: " A69-1 " and "A69-1" become one id, and the tab is
  // trimmed to nothing and dropped.
  EXPECT_EQ(resolve_transmitter_scope(Ids{" A69-1 ", "A69-1", "\t"}), (Ids{"A69-1"}));
  EXPECT_EQ(resolve_transmitter_scope(Ids{" ", ""}), std::nullopt);
  EXPECT_EQ(resolve_transmitter_scope(std::nullopt), std::nullopt);
}

TEST(RecordsQueryTimingForms, FilterCountsItsIdsAndElapsedTimeIsInMilliseconds) {
  EXPECT_EQ(RecordsDetectionFilter{}.to_json_value().dump(),
            R"({"include_received_detections":true,"include_self_transmissions":true,"transmitter_id_count":null})");
  // The first flag is the received detections and the second the self transmissions. The ids
  // themselves stay out of the JSON, which carries their count of 3, or null when there is no
  // list.
  EXPECT_EQ((RecordsDetectionFilter{std::vector<std::string>{"a", "b", "c"}, false, true}.to_json_value().dump()),
            R"({"include_received_detections":false,"include_self_transmissions":true,"transmitter_id_count":3})");
  // The start is set 1500 ms in the past, so a result in seconds would be about 1.5 and fail the
  // lower bound.
  const double elapsed = elapsed_ms(std::chrono::steady_clock::now() - 1500ms);
  EXPECT_GE(elapsed, 1500.0);
  EXPECT_LT(elapsed, 6500.0);  // generous: only the unit matters here
  // Only the message "boom" reaches the error text; the code "duckdb_execute" is left out.
  EXPECT_EQ(duckdb_error({"duckdb_execute", "boom"}), RecordsQueryError::failed("records matrix duckdb: boom"));
  EXPECT_EQ(RecordsQueryError::superseded("x").to_command_error(), commands::CommandError::blocked("x"));
  EXPECT_EQ(RecordsQueryError::failed("y").to_command_error(), commands::CommandError::internal("y"));
}

}  // namespace
}  // namespace corv::records_query_context
