/*
 * Turns lists of detections and events into a fresh DuckDB records file, and hands out query
 * contexts that read it. SetUp creates the back end first, because context() reads its query
 * runtime and state generation. build() then writes the rows, derives the roll-ups and cached
 * facts from them, and publishes the handle in db_, which context() and column() use.
 * Instrumentation events travel the other way: the callback appends them to events_ under
 * events_mutex_, and take_events() drains them under the same lock.
 */
#include "core/records_matrix/tests/matrix_fixture.h"

#include <map>

#include "core/records_query/sql_rows.h"

namespace corv::records_matrix::testing {

namespace sql = records_query::sql;
namespace {

// Doubles each single quote so that the text stays one SQL literal: O'Neil becomes 'O''Neil', and
// empty text becomes ''.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// DuckDB's make_timestamp takes microseconds since the epoch; the cast keeps the argument a BIGINT
// even for a value small enough to be typed as INTEGER.
std::string timestamp(std::int64_t micros) { return "make_timestamp(CAST(" + std::to_string(micros) + " AS BIGINT))"; }

// A failed ASSERT returns from this helper only, so build() carries on after a failed statement
// with the test already marked as failed. The message is cut to 400 characters because a batched
// insert can run to about a megabyte.
void run(duckdb::Connection& connection, const std::string& sql) {
  auto done = connection.execute(sql);
  ASSERT_TRUE(done) << done.error().message << "\n" << sql.substr(0, 400);
}

}  // namespace

void MatrixFixture::SetUp() {
  auto services = backend_session::build_backend_services(scratch_.path() / "app", "test");
  ASSERT_TRUE(services);
  services_ = *services;
  auto callback = std::make_shared<backend_session::InstrumentationCallback>();
  // The flag is read at each call, so a test can switch instrumentation off halfway through.
  callback->enabled = [this] { return instrumentation_on_; };
  callback->record = [this](std::string_view target, std::string_view name, json::Value payload) {
    std::lock_guard lock(events_mutex_);
    // Target and name arrive as views and are copied into strings, since the kept event outlives
    // the call.
    events_.push_back({std::string(target), std::string(name), std::move(payload)});
  };
  services_->set_instrumentation_callback(callback);
}

void MatrixFixture::build(const std::vector<Detection>& detections, const std::vector<Event>& events, bool rollups,
                          const std::string& extra_sql) {
  // The old handle goes first, and db_ is set again only on the last line, so a build that stops
  // at one of its own assertions leaves db_ empty. The growing number gives each build its own
  // file: records-1.duckdb, then records-2.duckdb.
  db_.reset();
  const auto path = scratch_.path() / ("records-" + std::to_string(++generation_) + ".duckdb");
  auto db = records_db::RecordsDb::open_read_write(path);
  ASSERT_TRUE(db) << db.error().message;
  // Declared outside the block so that the facts outlive the connection guard, which is released
  // before store_metadata runs.
  records_db::RecordsDbMetadata facts;
  {
    auto guard = db->lock_connection("test");
    ASSERT_TRUE(guard);
    auto& connection = guard->connection();
    // One project file per receiver serial, holding its detections and events.
    std::map<std::string, std::uint32_t> files;
    std::map<std::uint32_t, std::uint64_t> counts;
    // Ids start at 1 in order of first use, and emplace leaves a known serial alone: R2, R1, R2
    // gives 1, 2, 1.
    auto file_of = [&](const std::string& serial) {
      auto [it, added] = files.emplace(serial, static_cast<std::uint32_t>(files.size() + 1));
      return it->second;
    };
    // One counter runs through detections and events alike, so no two rows share an offset, even
    // across files.
    std::uint64_t offset = 0;
    std::string det_values;
    for (const auto& d : detections) {
      const std::uint32_t file = file_of(d.serial);
      ++counts[file];
      if (!det_values.empty()) det_values += ", ";
      det_values += "(" + std::to_string(file) + ", " + std::to_string(++offset) + ", " + timestamp(d.micros) +
                    ", " + literal(d.serial) + ", " + literal(d.type) + ", " + literal(d.full_id) + ")";
      // Checked after the row is added, so a batch passes the limit by at most one row. Clearing
      // the text also makes the next row start without a comma.
      if (det_values.size() > 1'000'000) {
        run(connection, "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", "
                        "\"Serial Number\", \"Detection Type\", \"Full ID\") VALUES " + det_values);
        det_values.clear();
      }
    }
    // Writes the last partial batch; with no rows left, the VALUES list would be empty and the
    // statement invalid.
    if (!det_values.empty()) {
      run(connection, "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", "
                      "\"Serial Number\", \"Detection Type\", \"Full ID\") VALUES " + det_values);
    }
    for (const auto& e : events) {
      const std::uint32_t file = file_of(e.serial);
      ++counts[file];
      // The column is named for EVENT alone; a description given for another table is ignored.
      const std::string description = e.table == "EVENT" ? ", \"Description\"" : "";
      const std::string description_value = e.table == "EVENT" ? ", " + literal(e.description) : "";
      run(connection, "INSERT INTO " + records_db::quote_identifier(e.table) +
                          " (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Serial Number\"" +
                          description + ") VALUES (" + std::to_string(file) + ", " + std::to_string(++offset) + ", " +
                          timestamp(e.micros) + ", " + literal(e.serial) + description_value + ")");
    }
    // Runs after both loops because each file row carries its final record count.
    for (const auto& [serial, id] : files) {
      run(connection, "INSERT INTO _project_file VALUES (" + std::to_string(id) + ", " +
                          literal("logs/" + serial + ".csv") + ", " + literal(serial + ".csv") + ", " +
                          literal(serial) + ", NULL, " + std::to_string(counts[id]) + ", 1000)");
    }
    // The roll-ups are derived from DET, so all detections must be in by now. Dropping them,
    // extra_sql and loading the facts follow in that order, so the facts are loaded from the
    // database in its final state.
    auto rebuilt = records_db::rebuild_det_rollups(connection);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    if (!rollups) {
      run(connection, "DROP TABLE _det_hour_receiver_transmitter_rollup; DROP TABLE _det_day_receiver_transmitter_rollup;");
    }
    if (!extra_sql.empty()) run(connection, extra_sql);
    auto metadata = records_db::load_metadata(connection);
    ASSERT_TRUE(metadata) << metadata.error().message;
    facts = std::move(*metadata);
  }
  ASSERT_TRUE(db->store_metadata(facts, "test"));
  db_ = std::move(*db);
}

records_query_context::RecordsQueryContext MatrixFixture::context(bool with_database) {
  records_query_context::MetadataLoaders loaders;
  // The loaders capture the fixture, not its values: a change to metadata_failure_ or resolution_
  // made after context() still counts if it comes before the load.
  loaders.load = [this](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<const records_query_context::ExpandedMetadataFile>,
                       records_query_context::MetadataFailure> {
    if (metadata_failure_) return std::unexpected(records_query_context::MetadataFailure{false, *metadata_failure_});
    // The test's resolution stands for the document, which is never read: a placeholder address.
    static const int placeholder = 0;
    // An aliasing pointer with an empty owner is non-null yet owns nothing, so the static integer
    // is never deleted through it.
    return std::shared_ptr<const records_query_context::ExpandedMetadataFile>(
        std::shared_ptr<const void>(), reinterpret_cast<const records_query_context::ExpandedMetadataFile*>(&placeholder));
  };
  loaders.resolve = [this](const records_query_context::ExpandedMetadataFile&) {
    return std::make_shared<const ExpandedMetadataResolution>(resolution_);
  };
  std::optional<records_query_context::RecordsQueryContext::Snapshot> snapshot;
  if (with_database) {
    auto taken = services_->query_runtime().begin_query_snapshot();
    EXPECT_TRUE(taken);
    snapshot.emplace(std::move(*taken));
  }
  backend_session::LoadStatus status;
  // Fixed numbers, independent of the rows built, so a test can tell that an event reports the
  // load status: 42 comes back as record_count.
  status.file_count = 3;
  status.record_count = 42;
  return records_query_context::RecordsQueryContext(*services_, status, scratch_.path(),
                                                    with_database ? db_ : std::nullopt, std::move(snapshot),
                                                    services_->state_generation(), std::move(loaders));
}

// Needs an earlier build(). A NULL cell comes back as the text NULL, so it looks the same as a
// cell holding that word.
std::vector<std::string> MatrixFixture::column(const std::string& sql) {
  std::vector<std::string> out;
  auto lease = db_->lease_read_connection("test");
  EXPECT_TRUE(lease);
  auto result = lease->connection().query(sql);
  EXPECT_TRUE(result) << result.error().message;
  if (!result) return out;
  sql::for_each_row(*result, [&](const sql::Columns& chunk, idx_t row) {
    out.push_back(sql::text_at(chunk.column(0), row).value_or("NULL"));
    return true;
  });
  return out;
}

// Events of other names are dropped too, so a test that wants two kinds of event from one query
// has to run the query twice.
std::vector<json::Value> MatrixFixture::take_events(std::string_view name) {
  std::lock_guard lock(events_mutex_);
  std::vector<json::Value> out;
  for (auto& e : events_) {
    if (e.name == name) {
      EXPECT_EQ(e.target, "records.query");
      out.push_back(std::move(e.payload));
    }
  }
  events_.clear();
  return out;
}

}  // namespace corv::records_matrix::testing
