// Many threads writing through one log with tiny rotation limits: every record lands exactly once,
// whole, in the current file or in an archive.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/operation_log/operation_log.h"
#include "core/operation_log/tests/log_test_support.h"

namespace corv::operation_log::testing {
namespace {

using json::Value;

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 500;

// Each thread cycles through the three record kinds; with n from 0 to 499 that makes 167 events,
// 167 transitions and 166 operations.
void write_records(OperationLog& log, int thread) {
  const OperationContext context{"desktop", fs::path("/projects/p"), std::nullopt};
  // The length follows from the thread number, 0 to 119 bytes, so line sizes vary and the reader
  // can check each pad against its thread.
  const std::string pad(static_cast<std::size_t>(thread * 17), 'p');
  for (int n = 0; n < kRecordsPerThread; ++n) {
    const Value payload{{"thread", thread}, {"n", n}, {"pad", pad}};
    switch (n % 3) {
      case 0:
        log.write_operation_event(context, "event", payload);
        break;
      case 1:
        log.write_data_model_transition(context, "transition", payload);
        break;
      default:
        // Without always_log these near-instant operations would fall under the 100 ms threshold
        // and be dropped. Both payloads are objects, so the merged one keeps thread, n and pad.
        log.start_operation(context, "operation", true, payload).finish_success(Value{{"done", true}});
    }
  }
}

TEST(ConcurrencyTest, ConcurrentWritersLoseAndInterleaveNothing) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  // 4096 bytes forces frequent rotation, while the default archive limits are too large for
  // pruning to delete records.
  auto log = OperationLog::create(test_config(dir, 4096));
  {
    // The jthreads join when this scope ends, so all writing is over before the directory is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) writers.emplace_back([&log, t] { write_records(*log, t); });
  }

  std::vector<fs::path> archives;
  for (const auto& name : names_in(dir)) {
    if (name == "current.jsonl") continue;
    ASSERT_TRUE(name.ends_with(".jsonl.zst")) << "left over: " << name;
    archives.push_back(dir / name);
  }
  // Makes sure rotation really happened under load.
  ASSERT_GT(archives.size(), 10u);
  const std::string all = zstd_decompress(archives, tmp.path()) + read_file(dir / "current.jsonl");
  ASSERT_EQ(all.back(), '\n');

  // Archives are read in name order, so the checks use sets and don't depend on record order.
  std::set<std::pair<int, int>> seen;
  std::set<std::string> ids;
  for (const std::string& line : split_lines(all)) {
    const Value record = Value::parse(line);  // throws, failing the test, on a torn or mixed line
    const Value& payload = record["payload"];
    EXPECT_TRUE(seen.emplace(payload["thread"].get<int>(), payload["n"].get<int>()).second) << line;
    EXPECT_TRUE(ids.insert(record["operation_id"].get<std::string>()).second) << line;
    EXPECT_EQ(payload["pad"].get<std::string>().size(), static_cast<std::size_t>(payload["thread"].get<int>() * 17));
  }
  // Duplicates already failed above, so 4000 distinct pairs mean that no record was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
}

}  // namespace
}  // namespace corv::operation_log::testing
