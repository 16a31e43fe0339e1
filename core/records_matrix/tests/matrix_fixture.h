#pragma once

// A records database built by the test from a list of detections and receiver events (with their
// roll-ups and cached facts), a back end whose instrumentation events are kept, and query contexts
// over that database with a deployment-metadata resolution the test supplies.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/backend_session/backend_services.h"
#include "core/json/value.h"
#include "core/records_db/ingest.h"
#include "core/records_db/records_db.h"
#include "core/records_matrix/resolution.h"
#include "core/records_query_context/records_query_context.h"
#include "tests/support/test_support.h"

namespace corv::records_matrix::testing {

inline constexpr std::int64_t kHour = 3'600'000'000;
inline constexpr std::int64_t kDay = 86'400'000'000;
inline constexpr std::int64_t kMinute = 60'000'000;
// 2024-03-01 00:00:00 UTC.
inline constexpr std::int64_t kDay0 = 1'709'251'200'000'000;

struct Detection {
  std::string serial;
  std::int64_t micros = 0;
  std::string full_id;
  std::string type = "PPM";
};

struct Event {
  std::string table;  // EVENT, EVENT_INIT, EVENT_FAULT, EVENT_OFFLOAD
  std::string serial;
  std::int64_t micros = 0;
  std::string description;
};

struct Event_ {
  std::string target;
  std::string name;
  json::Value payload;
};

class MatrixFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Builds the database of `detections` and `events` (replacing an earlier one); `rollups` false
  // drops both roll-up tables afterwards. `extra_sql` runs on the database after the rows are in.
  void build(const std::vector<Detection>& detections, const std::vector<Event>& events = {}, bool rollups = true,
             const std::string& extra_sql = "");

  // A context over the database (or over none), with `resolution` as its deployment metadata.
  records_query_context::RecordsQueryContext context(bool with_database = true);

  // Runs `sql` on the database and answers the first column of every row as text.
  std::vector<std::string> column(const std::string& sql);

  // The kept instrumentation events named `name`, then forgets all kept events.
  std::vector<json::Value> take_events(std::string_view name);

  ::corv::testing::ScratchDir scratch_;
  std::shared_ptr<backend_session::BackendServices> services_;
  std::optional<records_db::RecordsDb> db_;
  ExpandedMetadataResolution resolution_;
  std::optional<std::string> metadata_failure_;
  bool instrumentation_on_ = true;
  std::mutex events_mutex_;
  std::vector<Event_> events_;
  int generation_ = 0;
};

}  // namespace corv::records_matrix::testing
