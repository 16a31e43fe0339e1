#include "core/records_db/parallel_ingest.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <expected>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/records_db/bounded_channel.h"
#include "core/records_db/file_transaction.h"
#include "core/records_db/ingest_file.h"
#include "core/records_db/streamed_batches.h"

namespace corv::records_db::parallel_ingest {
namespace {

using parallel_ingest_plan::IngestJob;
using parallel_ingest_plan::IngestPlan;

constexpr std::string_view kChannelClosed = "parallel ingest channel closed";

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

struct FileStarted {
  std::size_t outcome_index;
};
struct BatchAppended {
  std::size_t outcome_index;
  std::string_view table;  // a descriptor's name, which lives for the whole program
  std::uint64_t rows = 0;
  double arrow_convert_ms = 0;
  streamed_batches::AppendTimes times;
};
struct FileFinished {
  std::size_t outcome_index;
  std::optional<FileFingerprint> fingerprint;
  // The parse totals of a committed file, else the file's error.
  std::expected<fcsv::ParsedReceiverLog, std::string> result;
  double parse_ms = 0;
  double send_wait_ms = 0;
  FileWriteTimes write_times;
};
using IngestMessage = std::variant<FileStarted, BatchAppended, FileFinished>;
using Channel = BoundedChannel<IngestMessage>;

class JobQueue {
 public:
  explicit JobQueue(const std::vector<IngestJob>& jobs) : jobs_(jobs.begin(), jobs.end()) {}
  std::optional<IngestJob> pop() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    IngestJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

 private:
  std::mutex mutex_;
  std::deque<IngestJob> jobs_;
};

// The appending side of one file: a thread of its own that takes the file's typed batches in order,
// appends them in the file's transaction and reports each, so that the parse of the next batch
// overlaps the engine's append of the last. At most one batch waits between the two. After the
// file's writes failed, batches are dropped; once the receiver of the reports is gone, too. The
// transaction is the thread's alone until `finish` returns.
class FileAppender {
 public:
  FileAppender(const IngestJob& job, FileTransaction& writes, Channel::Sender& sender)
      : job_(job), writes_(writes), sender_(sender) {
    auto [handoff, batches] = BoundedChannel<streamed_batches::PreparedRecordBatch>::make(1);
    handoff_.emplace(std::move(handoff));
    thread_ = std::jthread([this, batches = std::move(batches)]() mutable { run(batches); });
  }
  FileAppender(const FileAppender&) = delete;
  FileAppender& operator=(const FileAppender&) = delete;
  ~FileAppender() {
    handoff_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Queues `batch`, waiting while one is already queued. False once the reports' receiver is gone.
  bool hand_over(streamed_batches::PreparedRecordBatch batch) {
    if (receiver_gone_.load(std::memory_order_relaxed)) return false;
    if (!writes_failed_.load(std::memory_order_relaxed)) (void)handoff_->send(std::move(batch));
    return true;
  }

  // Waits for every queued batch; a failure of the appending thread is rethrown here.
  void finish() {
    handoff_.reset();
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // Rows appended; read after `finish`.
  std::uint64_t rows() const { return rows_; }

 private:
  void run(BoundedChannel<streamed_batches::PreparedRecordBatch>::Receiver& batches) {
    try {
      while (std::optional<streamed_batches::PreparedRecordBatch> typed = batches.receive()) {
        if (writes_.error() || receiver_gone_.load(std::memory_order_relaxed)) continue;
        auto appended = writes_.append(*typed);
        if (!appended) {
          writes_failed_.store(true, std::memory_order_relaxed);
          continue;
        }
        rows_ += typed->row_count;
        if (!sender_.send(BatchAppended{job_.outcome_index, typed->table->name, typed->row_count,
                                        typed->arrow_convert_ms, *appended})) {
          receiver_gone_.store(true, std::memory_order_relaxed);
        }
      }
    } catch (...) {
      failure_ = std::current_exception();
      batches.close();
    }
  }

  const IngestJob& job_;
  FileTransaction& writes_;
  Channel::Sender& sender_;
  std::optional<BoundedChannel<streamed_batches::PreparedRecordBatch>::Sender> handoff_;
  std::atomic<bool> writes_failed_{false};
  std::atomic<bool> receiver_gone_{false};
  std::uint64_t rows_ = 0;
  std::exception_ptr failure_;
  std::jthread thread_;  // last: joined before the members it uses go
};

// The worker's sink: converts each batch on the parsing thread (a conversion error is the parse's
// failure) and hands it to the file's appender, counting the time spent waiting for it. After the
// file's writes failed, batches are still converted but dropped, and the parse goes on so that the
// whole file is read and hashed.
class BatchSink final : public fcsv::RecordBatchSink {
 public:
  BatchSink(const IngestJob& job, FileAppender& appender) : job_(job), appender_(appender) {}

  std::expected<void, fcsv::FcsvError> accept(std::string record_type, fcsv::RecordBatch batch,
                                              std::vector<std::uint64_t> row_offsets) override {
    auto prepared =
        streamed_batches::prepare_record_batch(record_type, batch, row_offsets, job_.project_file_id);
    if (!prepared) return std::unexpected(fcsv::FcsvError::sink(std::move(prepared.error())));
    if (!*prepared) return {};
    batch = {};  // the text columns are no longer needed
    const auto start = IngestClock::now();
    if (!appender_.hand_over(std::move(**prepared))) {
      return std::unexpected(fcsv::FcsvError::sink(std::string(kChannelClosed)));
    }
    send_wait_ms_ += elapsed_ms(start);
    return {};
  }

  double send_wait_ms() const { return send_wait_ms_; }

 private:
  const IngestJob& job_;
  FileAppender& appender_;
  double send_wait_ms_ = 0;
};

// Reads, parses and writes one file; the file's error wins in this order: the parse's, then the
// first failure of its writes.
FileFinished ingest_job(const IngestJob& job, duckdb::Connection& connection, Channel::Sender& sender) {
  const auto start = IngestClock::now();
  FileTransaction writes(connection, job.outcome_index);
  FileAppender appender(job, writes, sender);
  BatchSink sink(job, appender);
  ingest::FileReadResult read = ingest::parse_file(job.source_path, job.path, ingest::parse_options(), sink);
  appender.finish();
  const double parse_ms = elapsed_ms(start);
  if (read.parse) {
    writes.commit(job.project_file_id, *read.parse, appender.rows(), job.path);
  } else {
    writes.abandon();
  }
  const auto package_start = IngestClock::now();
  FileFinished finished{job.outcome_index, std::move(read.fingerprint), {}, parse_ms, 0, writes.times()};
  if (!read.parse) {
    finished.result = std::unexpected(read.parse.error().message());
  } else if (writes.error()) {
    finished.result = std::unexpected(*writes.error());
  } else {
    finished.result = std::move(*read.parse);
  }
  finished.send_wait_ms = sink.send_wait_ms() + elapsed_ms(package_start);
  return finished;
}

void worker_loop(JobQueue& queue, Channel::Sender sender, duckdb::Connection& connection) {
  while (std::optional<IngestJob> job = queue.pop()) {
    if (!sender.send(FileStarted{job->outcome_index})) return;
    // With the receiver gone the outcome no longer matters.
    (void)sender.send(ingest_job(*job, connection, sender));
  }
}

// The receiving side: applies every message to the outcomes and reports progress.
class Coordinator {
 public:
  Coordinator(IngestPlan& plan, const IngestProgress& progress) : outcomes_(plan.outcomes), progress_(progress) {}

  void handle(IngestMessage& message) {
    std::visit([&](auto& m) { on(m); }, message);
  }

  void finish() const { report(IngestProgressEvent::Kind::finalizing, {}, 0); }

 private:
  void on(FileStarted& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    outcome.start = IngestClock::now();
    report(IngestProgressEvent::Kind::file_started, outcome.path, 0);
  }

  void on(BatchAppended& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    outcome.timings.add_batch(message.table, message.rows, message.arrow_convert_ms, message.times.appender_open_ms,
                              message.times.append_ms);
    report(IngestProgressEvent::Kind::batch_appended, outcome.path, message.rows);
  }

  void on(FileFinished& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    FileIngestTimings& timings = outcome.timings;
    timings.parse_append_ms = message.parse_ms;
    timings.channel_send_wait_ms += message.send_wait_ms;
    timings.duckdb_appender_close_ms += message.write_times.appender_close_ms;
    timings.append_file_ms = message.write_times.append_file_ms;
    timings.cleanup_ms += message.write_times.cleanup_ms;
    outcome.content_fingerprint = std::move(message.fingerprint);
    if (message.result) {
      outcome.parse_totals = std::move(*message.result);
    } else {
      outcome.error = std::move(message.result.error());
    }
    timings.total_ms = elapsed_ms(outcome.start);
    report(IngestProgressEvent::Kind::file_finished, outcome.path, 0);
  }

  void report(IngestProgressEvent::Kind kind, std::string_view path, std::uint64_t rows) const {
    if (progress_) progress_(IngestProgressEvent{kind, path, rows});
  }

  std::vector<FileIngestOutcome>& outcomes_;
  const IngestProgress& progress_;
};

std::jthread start_worker(JobQueue& queue, const Channel::Sender& sender, duckdb::Connection& connection,
                          std::atomic<bool>& panicked) {
  try {
    return std::jthread([&queue, &connection, &panicked, worker_sender = sender]() mutable {
      try {
        worker_loop(queue, std::move(worker_sender), connection);
      } catch (...) {
        panicked.store(true);
      }
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// For the length of a run, every transaction writes each full row group of its appends at once,
// compressing it on the appending worker, instead of keeping several for its commit, where the
// engine writes them one commit at a time. Only a tuning of the engine instance: when it is
// refused, the run goes on with the engine's default.
class PromptRowGroupWrites {
 public:
  explicit PromptRowGroupWrites(duckdb::Connection& connection)
      : connection_(connection), set_(connection.execute("SET write_buffer_row_group_count = 1").has_value()) {}
  PromptRowGroupWrites(const PromptRowGroupWrites&) = delete;
  PromptRowGroupWrites& operator=(const PromptRowGroupWrites&) = delete;
  ~PromptRowGroupWrites() {
    if (set_) (void)connection_.execute("RESET write_buffer_row_group_count");
  }

 private:
  duckdb::Connection& connection_;
  bool set_;
};

// One connection per worker: the main connection for the first, further connections on the same
// database for the others. A worker whose connection cannot be made is not started.
std::vector<duckdb::Connection*> worker_connections(const ConnectionGuard& guard, std::size_t workers,
                                                    std::vector<duckdb::Connection>& opened) {
  std::vector<duckdb::Connection*> connections{&guard.connection()};
  opened.reserve(workers);
  while (connections.size() < workers) {
    auto connection = guard.connect_writer();
    if (!connection) break;
    opened.push_back(std::move(*connection));
    connections.push_back(&opened.back());
  }
  return connections;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void run(const ConnectionGuard& guard, IngestPlan& plan, const IngestProgress& progress) {
  if (plan.worker_count == 0) return;
  std::vector<duckdb::Connection> opened;  // closed after every worker has ended
  const std::vector<duckdb::Connection*> connections = worker_connections(guard, plan.worker_count, opened);
  plan.worker_count = connections.size();
  plan.channel_capacity = 2 * plan.worker_count;
  const PromptRowGroupWrites prompt_writes(guard.connection());  // reset after every worker has ended
  JobQueue queue(plan.jobs);
  std::atomic<bool> panicked{false};
  std::vector<std::jthread> workers;  // joined after the channel below is gone, on every path
  {
    auto [sender, receiver] = Channel::make(plan.channel_capacity);
    workers.reserve(plan.worker_count);
    for (duckdb::Connection* connection : connections) {
      workers.push_back(start_worker(queue, sender, *connection, panicked));
    }
    sender.drop();
    Coordinator coordinator(plan, progress);
    while (std::optional<IngestMessage> message = receiver.receive()) coordinator.handle(*message);
    coordinator.finish();
  }
  for (std::jthread& worker : workers) worker.join();
  if (panicked.load()) fatal("a scoped thread panicked");
}

ApplyProgressMessage forward_progress(ApplyProgressCounters& counters, const IngestProgressEvent& event) {
  using Kind = IngestProgressEvent::Kind;
  if (event.kind == Kind::batch_appended) counters.records_ingested = saturating_add(counters.records_ingested, event.rows);
  if (event.kind == Kind::file_finished) counters.files_completed = saturating_add(counters.files_completed, 1u);
  ApplyProgressMessage message;
  message.records_ingested = counters.records_ingested;
  message.files_completed = counters.files_completed;
  message.files_total = counters.files_total;
  message.active_files = counters.active_files;
  if (event.kind == Kind::finalizing) {
    message.phase = ApplyProgressMessage::Phase::finalizing_records;
    message.message = "Finalizing parsed records";
    return message;
  }
  message.phase = ApplyProgressMessage::Phase::ingesting_records;
  message.current_path = std::string(event.path);
  message.processed = counters.files_completed;
  message.total = counters.files_total;
  return message;
}

}  // namespace corv::records_db::parallel_ingest
