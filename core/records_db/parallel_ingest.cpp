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
#include "core/records_db/ingest_file.h"
#include "core/records_db/streamed_batches.h"

namespace corv::records_db::parallel_ingest {
namespace {

using parallel_ingest_plan::IngestJob;
using parallel_ingest_plan::IngestPlan;
using streamed_batches::PreparedRecordBatch;

constexpr std::string_view kChannelClosed = "parallel ingest channel closed";

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

struct FileStarted {
  std::size_t outcome_index;
};
struct BatchReady {
  std::size_t outcome_index;
  PreparedRecordBatch batch;
};
struct FileFinished {
  std::size_t outcome_index;
  std::optional<FileFingerprint> fingerprint;
  std::expected<fcsv::ParsedReceiverLog, std::string> result;
  double parse_ms = 0;
  double send_wait_ms = 0;
};
using IngestMessage = std::variant<FileStarted, BatchReady, FileFinished>;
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

// The worker's sink: converts each batch and sends it, counting the time spent blocked on the channel.
class BatchSink final : public fcsv::RecordBatchSink {
 public:
  BatchSink(const IngestJob& job, Channel::Sender& sender) : job_(job), sender_(sender) {}

  std::expected<void, fcsv::FcsvError> accept(std::string record_type, fcsv::RecordBatch batch,
                                              std::vector<std::uint64_t> row_offsets) override {
    auto prepared =
        streamed_batches::prepare_record_batch(record_type, batch, row_offsets, job_.project_file_id);
    if (!prepared) return std::unexpected(fcsv::FcsvError::sink(std::move(prepared.error())));
    if (!*prepared) return {};
    batch = {};  // the text columns are no longer needed while the send waits
    const auto start = IngestClock::now();
    if (!sender_.send(BatchReady{job_.outcome_index, std::move(**prepared)})) {
      return std::unexpected(fcsv::FcsvError::sink(std::string(kChannelClosed)));
    }
    send_wait_ms_ += elapsed_ms(start);
    return {};
  }

  double send_wait_ms() const { return send_wait_ms_; }

 private:
  const IngestJob& job_;
  Channel::Sender& sender_;
  double send_wait_ms_ = 0;
};

void worker_loop(JobQueue& queue, Channel::Sender sender) {
  while (std::optional<IngestJob> job = queue.pop()) {
    if (!sender.send(FileStarted{job->outcome_index})) return;
    const auto start = IngestClock::now();
    BatchSink sink(*job, sender);
    ingest::FileReadResult read = ingest::parse_file(job->source_path, job->path, ingest::parse_options(), sink);
    const double parse_ms = elapsed_ms(start);
    const auto package_start = IngestClock::now();
    FileFinished finished{job->outcome_index, std::move(read.fingerprint), {}, parse_ms, 0};
    if (read.parse) {
      finished.result = std::move(*read.parse);
    } else {
      finished.result = std::unexpected(read.parse.error().message());
    }
    finished.send_wait_ms = sink.send_wait_ms() + elapsed_ms(package_start);
    (void)sender.send(std::move(finished));  // with the receiver gone the outcome no longer matters
  }
}

// The receiving side: owns the appenders and applies every message to the outcomes.
class Coordinator {
 public:
  Coordinator(duckdb::Connection& connection, IngestPlan& plan, const IngestProgress& progress)
      : connection_(connection), outcomes_(plan.outcomes), progress_(progress), appenders_(connection) {}

  void handle(IngestMessage& message) {
    std::visit([&](auto& m) { on(m); }, message);
  }

  void finish() {
    report(IngestProgressEvent::Kind::finalizing, {}, 0);
    close_appenders();
  }

 private:
  void on(FileStarted& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    outcome.start = IngestClock::now();
    report(IngestProgressEvent::Kind::file_started, outcome.path, 0);
  }

  void on(BatchReady& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    if (outcome.error) return;
    auto appended = streamed_batches::append_record_batch(appenders_, message.batch, message.outcome_index);
    if (!appended) return fail_file(message.outcome_index, std::move(appended.error()));
    outcome.timings.add_batch(message.batch.table->name, message.batch.row_count, message.batch.arrow_convert_ms,
                              appended->appender_open_ms, appended->append_ms);
    report(IngestProgressEvent::Kind::batch_appended, outcome.path, message.batch.row_count);
  }

  void on(FileFinished& message) {
    FileIngestOutcome& outcome = outcomes_[message.outcome_index];
    outcome.timings.parse_append_ms = message.parse_ms;
    outcome.timings.channel_send_wait_ms += message.send_wait_ms;
    outcome.content_fingerprint = std::move(message.fingerprint);
    if (!message.result) {
      fail_file(message.outcome_index, std::move(message.result.error()));
    } else if (!outcome.error) {
      append_provenance_row(message.outcome_index, std::move(*message.result));
    }
    outcome.timings.total_ms = elapsed_ms(outcome.start);
    report(IngestProgressEvent::Kind::file_finished, outcome.path, 0);
  }

  void append_provenance_row(std::size_t index, fcsv::ParsedReceiverLog totals) {
    FileIngestOutcome& outcome = outcomes_[index];
    if (!outcome.project_file_id) fatal("parallel ingest work should have a project file id");
    const auto start = IngestClock::now();
    auto appended = append_project_file_row(connection_, *outcome.project_file_id, totals,
                                            outcome.timings.rows_ingested, outcome.path);
    outcome.timings.append_file_ms = elapsed_ms(start);
    if (!appended) return fail_file(index, std::move(appended.error().message));
    outcome.parse_totals = std::move(totals);
  }

  void fail_file(std::size_t index, std::string error) {
    close_appenders();
    FileIngestOutcome& outcome = outcomes_[index];
    outcome.error = std::move(error);
    if (!outcome.project_file_id) return;
    const auto start = IngestClock::now();
    (void)delete_project_file_rows(connection_, *outcome.project_file_id);
    outcome.timings.cleanup_ms += elapsed_ms(start);
  }

  void close_appenders() {
    for (const auto& closed : streamed_batches::close_all_appenders(appenders_)) {
      outcomes_[closed.file_index].timings.duckdb_appender_close_ms += closed.close_ms;
    }
  }

  void report(IngestProgressEvent::Kind kind, std::string_view path, std::uint64_t rows) const {
    if (progress_) progress_(IngestProgressEvent{kind, path, rows});
  }

  duckdb::Connection& connection_;
  std::vector<FileIngestOutcome>& outcomes_;
  const IngestProgress& progress_;
  streamed_batches::RecordAppenderCache appenders_;
};

std::jthread start_worker(JobQueue& queue, const Channel::Sender& sender, std::atomic<bool>& panicked) {
  try {
    return std::jthread([&queue, &panicked, worker_sender = sender]() mutable {
      try {
        worker_loop(queue, std::move(worker_sender));
      } catch (...) {
        panicked.store(true);
      }
    });
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void run(duckdb::Connection& connection, IngestPlan& plan, const IngestProgress& progress) {
  if (plan.worker_count == 0) return;
  JobQueue queue(plan.jobs);
  std::atomic<bool> panicked{false};
  std::vector<std::jthread> workers;  // joined after the channel below is gone, on every path
  {
    auto [sender, receiver] = Channel::make(plan.channel_capacity);
    workers.reserve(plan.worker_count);
    for (std::size_t i = 0; i < plan.worker_count; ++i) workers.push_back(start_worker(queue, sender, panicked));
    sender.drop();
    Coordinator coordinator(connection, plan, progress);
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
