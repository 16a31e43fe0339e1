// The pieces of the ingest on their own: reading and fingerprinting one file, the worker count and
// id plan, the channel, the outcome records and their JSON forms, and the apply's progress counters.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/records_db/bounded_channel.h"
#include "core/records_db/ingest_file.h"
#include "core/records_db/parallel_ingest.h"
#include "core/records_db/parallel_ingest_plan.h"
#include "core/records_db/tests/ingest_support.h"

namespace corv::records_db::testing {
namespace {

using namespace std::chrono_literals;
using Kind = IngestProgressEvent::Kind;

// Works out the expected digest straight from OpenSSL, so the fingerprint tests do not check the
// ingest code against itself. The result is 64 lower-case hex digits, high half of each byte
// first: byte 0xBA gives "ba".
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Keeps nothing of a batch but its row count and never refuses one, so a parse that fails with
// this sink failed for a reason in the file or its reading.
class CountingSink final : public fcsv::RecordBatchSink {
 public:
  std::expected<void, fcsv::FcsvError> accept(std::string, fcsv::RecordBatch batch, std::vector<std::uint64_t>) override {
    rows += static_cast<std::uint64_t>(batch.num_rows);
    return {};
  }
  std::uint64_t rows = 0;
};

// ---- Reading one file ----

TEST(IngestFileNames, OnlyVisibleCsvFilesInAnyCaseAreRead) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // The extension matches in any case but must end the name, and a leading dot rules a name out
  // even when ".csv" is all there is. A path ending in a slash has no file name, and the byte 0xFF
  // makes the last name invalid UTF-8.
  for (const Case& c : {Case{"logs/LOG.CSV", true}, Case{"a.csv", true}, Case{"x/.csv", false},
                        Case{".hidden.csv", false}, Case{"log.txt", false}, Case{"log.csv.bak", false},
                        Case{"csv", false}, Case{"logs/", false}, Case{"bad\xFF.csv", false}}) {
    EXPECT_EQ(ingest::is_ingestable_file_name(c.path), c.accepted) << c.path;
  }
}

TEST(IngestFileReading, EveryReadableByteIsHashedWhetherOrNotTheParseSucceeds) {
  ScratchDir scratch;
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> error;  // none: the parse succeeds
  };
  const std::string log = small_log({"DET,2024-01-01 00:00:00,0,VR2W,1,PPM,A69-1"});
  // The last case puts 300,000 bytes behind a bad first line. The parse can fail on that line
  // alone, yet the digest and size must still cover the whole file.
  for (const Case& c : {Case{"empty.csv", "", "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"},
                        Case{"log.csv", log, std::nullopt},
                        Case{"first-line.csv", "not a receiver log\n" + std::string(300'000, 'x'),
                             "missing or invalid magic line: expected 'VEMCO DATA LOG,...'"}}) {
    // A new sink for each case starts the count at 0, so the single DET line of the good log must
    // give exactly 1.
    CountingSink sink;
    const auto read = ingest::parse_file(scratch.write(c.name, c.bytes), "p/" + c.name, ingest::parse_options(), sink);
    ASSERT_TRUE(read.fingerprint) << c.name;
    // The final `true` marks a fingerprint whose reading reached the end of the file. It is
    // expected after a failed parse too, because the bytes themselves were readable.
    EXPECT_EQ(*read.fingerprint, (FileFingerprint{{"sha256", sha256_hex(c.bytes)}, c.bytes.size(), true})) << c.name;
    if (c.error) {
      ASSERT_FALSE(read.parse) << c.name;
      EXPECT_EQ(read.parse.error().message(), *c.error);
    } else {
      ASSERT_TRUE(read.parse) << read.parse.error().message();
      EXPECT_EQ(sink.rows, 1u);
    }
  }
}

TEST(IngestFileReading, RefusedOrMissingFilesAreNeverFingerprinted) {
  ScratchDir scratch;
  CountingSink sink;
  // This file exists and can be read, so the absent fingerprint comes from the refusal of its name
  // and not from a read error.
  const auto refused = ingest::parse_file(scratch.write("log.txt", "x"), "log.txt", ingest::parse_options(), sink);
  EXPECT_EQ(refused.parse.error().message(), "unsupported receiver-log extension: expected .csv");
  EXPECT_FALSE(refused.fingerprint);
  // The name passes the extension rule here, so the error has to come from the file system.
  const auto missing = ingest::parse_file(scratch.path() / "missing.csv", "missing.csv", ingest::parse_options(), sink);
  EXPECT_EQ(missing.parse.error().message(), "I/O error: No such file or directory");
  EXPECT_FALSE(missing.fingerprint);
}

// Gives its bytes, then fails every read.
class FailingReader final : public fcsv::ByteReader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  // The first call hands over all the bytes at once, so the caller's buffer must be at least that
  // long. Each later call fails and never reports an end of input.
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
    if (given_) return std::unexpected(std::string("device error"));
    given_ = true;
    std::copy(bytes_.begin(), bytes_.end(), buffer.begin());
    return bytes_.size();
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

TEST(HashingReader, AReadErrorLeavesTheFingerprintIncomplete) {
  FailingReader inner("abc");
  ingest::HashingReader reader(inner);
  char buffer[16];
  EXPECT_EQ(reader.read(buffer), 3u);
  EXPECT_EQ(reader.read(buffer).error(), "device error");
  // The digest is the well-known SHA-256 of "abc": the three bytes that arrived before the error
  // stay hashed and counted, and only the last field turns false.
  EXPECT_EQ(ingest::finish_fingerprint(reader),
            (FileFingerprint{{"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}, 3, false}));
}

// ---- Plan ----

TEST(IngestWorkerCount, ProcessorsAndTheVariableDecide) {
  using parallel_ingest_plan::ingest_worker_count;
  struct Case {
    std::size_t jobs;
    std::optional<std::string_view> variable;
    std::optional<unsigned> processors;
    std::size_t workers;
  };
  // A readable variable overrides the processor count and is held between 1 and the number of
  // jobs: with ten jobs "0" gives 1 and "16" gives 10. A minus sign, a blank, a lone "+" or a
  // value past 64 bits counts as unset. "4 " with two processors shows this, giving 1 and not 4.
  // No jobs means no workers, whatever the variable says.
  for (const Case& c : {Case{0, "8", 8, 0}, Case{1, "8", 8, 1}, Case{1, std::nullopt, 8, 1},
                        Case{3, std::nullopt, 8, 3}, Case{10, std::nullopt, 8, 4}, Case{10, std::nullopt, 2, 1},
                        Case{10, std::nullopt, 1, 1}, Case{10, std::nullopt, std::nullopt, 1}, Case{10, "0", 8, 1},
                        Case{10, "16", 8, 10}, Case{10, "+3", 8, 3}, Case{10, "-2", 8, 4}, Case{10, " 4", 8, 4},
                        Case{10, "4 ", 2, 1}, Case{10, "", 8, 4}, Case{10, "+", 8, 4},
                        Case{10, "18446744073709551616", 8, 4}, Case{10, "18446744073709551615", 8, 10}}) {
    EXPECT_EQ(ingest_worker_count(c.jobs, c.variable, c.processors), c.workers)
        << c.jobs << " jobs, variable " << c.variable.value_or("(unset)");
  }
}

TEST(IngestPlan, IdsRunFromOnePastTheLargestAndFailPastTheLastId) {
  ScratchDir scratch;
  const auto db = ok(open_in_memory());
  // With 4294967293 as the largest stored id, just two 32-bit ids remain, 4294967294 and
  // 4294967295, so the third input must fail.
  exec(db, {file_row(4294967293u, "old.csv", "NULL", "0")});
  std::vector<IngestInput> inputs;
  // None of these files is written to disk, so the plan has to be made without opening them.
  for (const char* name : {"a.csv", "b.csv", "c.csv"}) inputs.push_back({name, scratch.path() / name, std::nullopt});
  std::vector<std::pair<Kind, std::string>> events;

  auto guard = ok(db.lock_connection("test"));
  const auto plan = parallel_ingest_plan::plan_ingest(guard.connection(), inputs, [&](const IngestProgressEvent& e) {
    events.emplace_back(e.kind, std::string(e.path));
  });

  EXPECT_EQ(plan.outcomes[0].project_file_id, 4294967294u);
  EXPECT_EQ(plan.outcomes[1].project_file_id, 4294967295u);
  EXPECT_EQ(plan.outcomes[2].error, "duckdb file id overflow");
  EXPECT_EQ(plan.jobs.size(), 2u);
  EXPECT_EQ(plan.channel_capacity, 2 * plan.worker_count);
  // Planning reports just the file that it finishes itself. The other two have become jobs, and no
  // start is announced for them here.
  EXPECT_EQ(events, (std::vector<std::pair<Kind, std::string>>{{Kind::file_started, "c.csv"},
                                                               {Kind::file_finished, "c.csv"}}));
  EXPECT_GT(plan.outcomes[2].timings.project_file_id_ms, 0.0);
  // Exact equality of two measured times shows that both files carry the same measurement and were
  // not timed one by one.
  EXPECT_EQ(plan.outcomes[0].timings.project_file_id_ms, plan.outcomes[1].timings.project_file_id_ms);
}

TEST(IngestPlan, TheNextIdPastTheLastOneIsAnOverflowNotAnEngineError) {
  const auto db = ok(open_in_memory());
  auto guard = ok(db.lock_connection("test"));
  // Ids start at 0 in an empty table, so 0 is a valid id and cannot stand for "none".
  EXPECT_EQ(ok(next_project_file_id(guard.connection())), 0u);
  ok(guard.connection().execute(file_row(4294967295u, "last.csv", "NULL", "0")));
  const auto next = next_project_file_id(guard.connection());
  ASSERT_FALSE(next);
  // The message holds the full sum, one more than 32 bits can hold, so the addition must not wrap
  // round to 0, an id that could be in use.
  EXPECT_EQ(next.error().message, "duckdb project file id overflow: 4294967296");
}

TEST(IngestPlan, AFileWhoseOldRowsCannotBeRemovedFailsAloneBeforeAnyWorker) {
  const auto db = ok(open_in_memory());
  // Without the DIAG table, removing a file's old rows fails. This touches only the input that
  // asks for id 3, as the other has no old rows to remove.
  exec(db, {file_row(7, "old.csv", "NULL", "0"), "DROP TABLE \"DIAG\""});

  auto guard = ok(db.lock_connection("test"));
  const auto plan = parallel_ingest_plan::plan_ingest(guard.connection(),
                                                      std::vector<IngestInput>{{"old.csv", "old.csv", 3u},
                                                                               {"new.csv", "new.csv", std::nullopt}},
                                                      {});

  const FileIngestOutcome& failed = plan.outcomes[0];
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->starts_with("duckdb delete DIAG project file rows: ")) << *failed.error;
  EXPECT_FALSE(failed.project_file_id);
  EXPECT_FALSE(failed.content_fingerprint);
  EXPECT_GT(failed.timings.total_ms, 0.0);
  EXPECT_GT(failed.timings.delete_existing_ms, 0.0);
  // The removal comes before ids are given out, so a file that fails there has no id time and uses
  // up no id.
  EXPECT_EQ(failed.timings.project_file_id_ms, 0.0);
  ASSERT_EQ(plan.jobs.size(), 1u);
  // A job points to its slot in `outcomes`, which differs from its own position once an earlier
  // input has failed: job 0 belongs to outcome 1. Its id is 8, one past the stored 7.
  EXPECT_EQ(plan.jobs[0].outcome_index, 1u);
  EXPECT_EQ(plan.jobs[0].project_file_id, 8u);
  EXPECT_EQ(plan.worker_count, 1u);
}

// ---- Channel ----

TEST(BoundedChannel, SendersWaitWhileFullAndTheReceiverSeesTheEndAfterTheLastSender) {
  auto [sender, receiver] = BoundedChannel<int>::make(2);
  ASSERT_TRUE(sender.send(1));
  ASSERT_TRUE(sender.send(2));
  // The task holds its own copy of the sender, so the channel has two senders for now.
  // `std::launch::async` is needed because a deferred task would not run until `get()`, and the
  // wait below would not report a timeout.
  auto third = std::async(std::launch::async, [s = sender]() mutable { return s.send(3); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);  // full
  EXPECT_EQ(receiver.receive(), 1);
  // Besides waiting for the send, `get()` lets go of the task's state and the sender copy in it.
  // The end of the channel can show only after that copy and the sender dropped below are both
  // gone.
  EXPECT_TRUE(third.get());
  sender.drop();
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(BoundedChannel, ABlockedSenderIsReleasedWhenTheReceiverGoes) {
  auto [sender, receiver] = BoundedChannel<int>::make(1);
  ASSERT_TRUE(sender.send(1));
  auto blocked = std::async(std::launch::async, [s = sender]() mutable { return s.send(2); });
  // The pause gives the task time to block in `send`. Should it start late, the result is the
  // same, since sending to a closed channel also answers false.
  std::this_thread::sleep_for(20ms);
  receiver.close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.send(3));
}

// ---- Outcome records ----

TEST(IngestRecords, TimingsCountBatchesPerTypeAndWriteTheirFieldsAsJson) {
  FileIngestTimings timings;
  timings.add_batch("DET", 100, 1.5, 0.25, 2.0);
  timings.add_batch("DET", 50, 0.5, 0.0, 1.0);
  timings.add_batch("DIAG", 7, 0.0, 0.5, 0.0);
  // Set just below the limit so that five more rows would wrap to 3 if simply added. The counts
  // per type are kept apart and still add up, 7 + 5 = 12 for DIAG.
  timings.rows_ingested = std::numeric_limits<std::uint64_t>::max() - 1;
  timings.add_batch("DIAG", 5, 0, 0, 0);

  EXPECT_EQ(timings.rows_ingested, std::numeric_limits<std::uint64_t>::max());  // saturates
  EXPECT_EQ(timings.batches_appended, 4u);
  EXPECT_EQ(timings.rows_by_record_type, (std::map<std::string, std::uint64_t>{{"DET", 150}, {"DIAG", 12}}));
  EXPECT_EQ(timings.batches_by_record_type, (std::map<std::string, std::uint64_t>{{"DET", 2}, {"DIAG", 2}}));
  // The three times passed to `add_batch` are conversion, appender opening and append, each summed
  // over the batches. The values are exact binary fractions, so plain equality holds: 1.5 + 0.5 =
  // 2.0 and 0.25 + 0.5 = 0.75.
  EXPECT_EQ(timings.arrow_convert_ms, 2.0);
  EXPECT_EQ(timings.duckdb_appender_open_ms, 0.75);
  EXPECT_EQ(timings.duckdb_append_ms, 3.0);
  EXPECT_EQ(timings.duckdb_appender_close_ms, 0.0);

  const std::string file_json = FileIngestTimings{}.to_json_value().dump();
  // Keys come out in alphabetical order, times with a decimal point and counts without, even at
  // zero. Renaming or adding a field can therefore change which text opens or closes the object.
  EXPECT_TRUE(file_json.starts_with(R"({"append_file_ms":0.0,"arrow_convert_ms":0.0,"batches_appended":0,)"))
      << file_json;
  EXPECT_TRUE(file_json.ends_with(R"("rows_by_record_type":{},"rows_ingested":0,"total_ms":0.0})")) << file_json;
  EXPECT_EQ(timings.to_json_value()["rows_by_record_type"].dump(), R"({"DET":150,"DIAG":12})");
  const json::Value summary = IngestTimings{}.to_json_value();
  EXPECT_EQ(summary.size(), 15u);
  EXPECT_EQ(summary.begin().key(), "batches_appended");
  EXPECT_EQ((--summary.end()).key(), "total_ms");
  EXPECT_EQ(summary["checkpoint_performed"], false);
}

TEST(IngestRecords, AFailedInputKeepsItsPathsAndOnlyItsTotalTime) {
  // A start set 5 ms in the past gives a known lower bound for the total time without sleeping.
  const auto start = IngestClock::now() - 5ms;
  const auto outcome = FileIngestOutcome::failed({"p.csv", "/data/p.csv", 9u}, "nope", start);
  EXPECT_EQ(outcome.path, "p.csv");
  EXPECT_EQ(outcome.source_path, "/data/p.csv");
  EXPECT_EQ(outcome.requested_project_file_id, 9u);
  EXPECT_FALSE(outcome.project_file_id);
  EXPECT_EQ(outcome.error, "nope");
  EXPECT_GE(outcome.timings.total_ms, 5.0);
  // Comparing with a default record in which only the total is filled in proves that every other
  // timing stayed at its default, including fields added later if the comparison covers them.
  FileIngestTimings only_total;
  only_total.total_ms = outcome.timings.total_ms;
  EXPECT_EQ(outcome.timings, only_total);
}

TEST(ApplyProgress, OneFileWithTwoBatchesThenFinalizing) {
  parallel_ingest::ApplyProgressCounters counters{.files_completed = 3, .files_total = 5, .records_ingested = 10,
                                                  .active_files = 2};
  using Message = parallel_ingest::ApplyProgressMessage;
  // The completed and total file counts appear twice, once as the progress of the current phase
  // and once as the overall file count. The two pairs differ only when finalizing, where the first
  // becomes 0 of 0.
  auto ingesting = [](std::uint32_t completed, std::uint64_t records) {
    return Message{Message::Phase::ingesting_records, "logs/a.csv", std::nullopt, completed, 5, records, completed, 5, 2};
  };

  // The counters carry over from call to call, so the order matters. Starting a file changes
  // nothing, batches add their rows (10 + 100 + 50 = 160), and only the finish raises the
  // completed files from 3 to 4.
  EXPECT_EQ(parallel_ingest::forward_progress(counters, {Kind::file_started, "logs/a.csv", 0}), ingesting(3, 10));
  EXPECT_EQ(parallel_ingest::forward_progress(counters, {Kind::batch_appended, "logs/a.csv", 100}), ingesting(3, 110));
  EXPECT_EQ(parallel_ingest::forward_progress(counters, {Kind::batch_appended, "logs/a.csv", 50}), ingesting(3, 160));
  EXPECT_EQ(parallel_ingest::forward_progress(counters, {Kind::file_finished, "logs/a.csv", 0}), ingesting(4, 160));
  EXPECT_EQ(parallel_ingest::forward_progress(counters, {Kind::finalizing, {}, 0}),
            (Message{Message::Phase::finalizing_records, std::nullopt, "Finalizing parsed records", 0, 0, 160, 4, 5, 2}));
}

}  // namespace
}  // namespace corv::records_db::testing
