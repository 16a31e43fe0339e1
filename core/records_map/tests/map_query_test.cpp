// The records map against a real records database: a chain of receivers 400 m apart, each hearing
// its own built-in transmitter, its neighbours' and animal tags, one receiver moved to the next
// station at 12:20. Every path (daily, hourly, hybrid, raw) must count what an oracle over the
// inserted rows and the metadata counts.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "core/duckdb/db.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/text_forms.h"
#include "core/records_db/ingest.h"
#include "core/records_db/records_db.h"
#include "core/records_map/records_map.h"
#include "tests/support/test_support.h"

namespace corv::records_map {
namespace {

namespace fs = std::filesystem;
namespace em = expanded_metadata;
using backend_session::BackendServices;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kDay0 = 1'709'251'200'000'000;  // 2024-03-01T00:00:00Z
// The move falls inside an hour, so neither that hour nor that day has one station assignment
// throughout. This forces the roll-up plans to count part of the range from raw rows.
constexpr std::int64_t kMove = kDay0 + 12 * kHour + 20 * kMinute;
constexpr int kReceivers = 4;
constexpr int kStations = 5;  // the last receiver moves from station 3 to station 4 at kMove

std::string serial(int i) { return "4501" + std::to_string(i); }
std::string builtin_id(int i) { return "A69-1601-6000" + std::to_string(i); }
std::string station(int i) { return "S" + std::to_string(i); }

struct Det {
  std::int64_t time;
  std::string serial;
  std::string type;
  std::string full_id;
};

// Every receiver detects about every 7 minutes over two days: its own transmitter (a self
// transmission), a neighbour's built-in transmitter, or an animal tag. No two rows repeat.
std::vector<Det> detections() {
  std::vector<Det> rows;
  for (int i = 0; i < kReceivers; ++i) {
    // 433-second steps give 400 values of n per receiver (399 × 433 s = 172,767 s, just under two
    // days).
    for (std::int64_t n = 0; n * 433 * kSecond < 2 * kDay; ++n) {
      // The per-receiver offset keeps the receivers' times apart, and the odd microseconds keep
      // rows off exact hour boundaries. It also carries the last rows of receivers 2 and 3 past
      // the second midnight (172,767 + 34 s is more than 172,800 s), so a two-day range has to
      // exclude them.
      const std::int64_t t = kDay0 + n * 433 * kSecond + i * 17 * kSecond + 123'456;
      switch (n % 5) {
        case 0: rows.push_back({t, serial(i), "A69-1601_SELF", builtin_id(i)}); break;
        // Receivers at the ends of the chain lack one neighbour; the row is then left out, not
        // replaced.
        case 1: if (i > 0) rows.push_back({t, serial(i), "A69-1601", builtin_id(i - 1)}); break;
        case 2: if (i + 1 < kReceivers) rows.push_back({t, serial(i), "A69-1601", builtin_id(i + 1)}); break;
        default: rows.push_back({t, serial(i), "A69-9001", "A69-9001-" + std::to_string(n % 3)}); break;
      }
    }
  }
  rows.push_back({kDay0 + 5 * kHour, "  ", "A69-9001", "A69-9001-1"});  // blank serial: never counted
  return rows;
}

// The station receiver `i` stood at, at time t.
std::optional<int> station_of(int i, std::int64_t t) {
  // At kMove itself the receiver already stands at the new station, matching attachments that end
  // before their end time.
  if (i == kReceivers - 1) return t < kMove ? kStations - 2 : kStations - 1;
  return i;
}

// Canonical timestamps are made from milliseconds, so pass whole milliseconds only; a finer part
// would be lost. The result is dereferenced unchecked, so the time must be one that can be
// formatted.
std::string ts(std::int64_t micros) { return *em::format_canonical_timestamp(micros / 1000); }

// Stations S0..S4 400 m apart going east, receiver i at station i (the last one moving).
em::ExpandedMetadataFile chain_metadata(double spacing_meters = 400) {
  em::ExpandedMetadataFile doc;
  // A degree of longitude shrinks with the cosine of the latitude: at 45° it is about 78,627 m
  // instead of 111,195 m, so 400 m comes to roughly 0.00509°.
  const double degrees = spacing_meters / (111'195.08 * std::cos(45 * 0.017453292519943295));
  for (int s = 0; s < kStations; ++s) {
    em::StationDeployment deployment;
    // The deployment starts a day before the data and has no end, and its position carries no
    // times of its own, so it takes over these bounds and covers every range queried here.
    deployment.start_time = ts(kDay0 - kDay);
    em::HostPositionInterval position;
    position.latitude = 45;
    position.longitude = 10 + s * degrees;
    deployment.positions.push_back(position);
    for (int i = 0; i < kReceivers; ++i) {
      const bool moving = i == kReceivers - 1;
      // A fixed receiver is attached only at the station with its own number; the moving one is
      // handled below for two stations.
      if (!moving && s != i) continue;
      em::DeviceAttachment attachment;
      attachment.device_serial = serial(i);
      // Both attachments share the instant kMove, one as its end and the other as its start, so
      // the receiver is at exactly one station at any time.
      if (moving && s == kStations - 2) attachment.end_time = ts(kMove);
      else if (moving && s == kStations - 1) attachment.start_time = ts(kMove);
      else if (moving) continue;
      deployment.device_attachments.push_back(attachment);
    }
    doc.stations.push_back({station(s), {deployment}});
  }
  // Ties each built-in transmitter to the receiver that carries it, which is what lets a detection
  // of that ID be traced back to a source station.
  for (int i = 0; i < kReceivers; ++i) doc.devices.push_back({serial(i), {}, {}, {{builtin_id(i)}}});
  return doc;
}

using LinkCounts = std::map<std::string, std::uint64_t>;  // "A->B" or station name

// The expected answer, counted row by row without roll-ups or SQL, so a mistake in the query is
// not repeated here.
struct Oracle {
  LinkCounts links;
  LinkCounts animals;
};

// Counts the rows of [start, end) through the metadata by hand: links between adjacent stations.
Oracle oracle(const std::vector<Det>& rows, std::int64_t start, std::int64_t end,
              const std::optional<std::string>& only_id = std::nullopt) {
  Oracle out;
  for (const auto& d : rows) {
    // The end is exclusive, as in the query, and a receiver hearing itself counts in neither mode.
    if (d.time < start || d.time >= end || d.type.ends_with("_SELF")) continue;
    if (only_id && d.full_id != *only_id) continue;
    int receiver = -1;
    for (int i = 0; i < kReceivers; ++i) receiver = serial(i) == d.serial ? i : receiver;
    // The blank serial matches no receiver, so its row is dropped here.
    if (receiver < 0) continue;
    // Both stations are looked up at the time of the detection, so rows before and after the move
    // land on different stations.
    const auto target = station_of(receiver, d.time);
    int owner = -1;
    for (int i = 0; i < kReceivers; ++i) owner = builtin_id(i) == d.full_id ? i : owner;
    // An ID that belongs to no receiver is an animal tag and counts at the station that heard it.
    if (owner < 0) {
      ++out.animals[station(*target)];
      continue;
    }
    const auto source = station_of(owner, d.time);
    // Adjacent stations are 400 m apart and within the default 500 m; two steps are 800 m and are
    // not. After the move receiver 3 stands at S4, two steps from receiver 2 at S2, so their
    // detections of each other stop counting.
    if (std::abs(*source - *target) == 1) ++out.links[station(*source) + "->" + station(*target)];
  }
  return out;
}

LinkCounts links_of(const RecordsMapResult& answer) {
  LinkCounts out;
  // The id has the same source->target form as the oracle's keys, so the two maps compare
  // directly.
  for (const auto& link : answer.synctag_links) out[link.id] = link.count;
  return out;
}

LinkCounts animals_of(const RecordsMapResult& answer) {
  LinkCounts out;
  for (const auto& receiver : answer.animal_receivers) out[receiver.station_name] = receiver.count;
  return out;
}

// Serves a scratch project to the query and collects its timing events. A test first calls
// make_database or start_services, then write_metadata, then run, which begins a new query context
// each time.
class MapQueryTest : public ::testing::Test {
 protected:
  // Writes the records database with `rows`; the roll-ups are rebuilt, or dropped when `rollups` is
  // false. Then serves it read-only from a new session.
  void make_database(const std::vector<Det>& rows, bool rollups = true) {
    // Ends the previous session first, because it may still have the same file open for reading
    // while the steps below write to it.
    services_.reset();
    const fs::path file = scratch_.path() / "records.duckdb";
    {
      // Lays down the tables that the SQL below fills. The block closes this handle before the
      // file is opened again directly.
      auto created = records_db::RecordsDb::open_read_write(file);
      ASSERT_TRUE(created) << created.error().message;
    }
    {
      auto database = duckdb::Database::open(file.string());
      ASSERT_TRUE(database);
      auto connection = duckdb::Connection::connect(*database);
      ASSERT_TRUE(connection);
      // The detection rows below refer to this file entry by its id, 1.
      ASSERT_TRUE(connection->execute("INSERT INTO _project_file VALUES (1, 'logs/a.csv', 'a.csv', NULL, NULL, " +
                                      std::to_string(rows.size()) + ", 0)"));
      // Batches of 500 rows keep a statement to 2,500 parameters. With no rows the loop does not
      // run and the table stays empty, which is the no-detections case.
      for (std::size_t first = 0; first < rows.size(); first += 500) {
        std::string sql = "INSERT INTO \"DET\" (\"Device Time (UTC)\", \"Serial Number\", \"Detection Type\", "
                          "\"Full ID\", _project_file_id, _file_record_offset) VALUES ";
        const std::size_t last = std::min(rows.size(), first + 500);
        for (std::size_t i = first; i < last; ++i) sql += std::string(i > first ? ", " : "") + "(make_timestamp(?), ?, ?, ?, 1, ?)";
        auto prepared = connection->prepare(sql);
        ASSERT_TRUE(prepared) << prepared.error().message;
        // Parameters are numbered from 1, hence the increment before use; the binds must follow
        // the order of the placeholders.
        idx_t p = 0;
        for (std::size_t i = first; i < last; ++i) {
          ASSERT_TRUE(prepared->bind_int64(++p, rows[i].time));
          ASSERT_TRUE(prepared->bind_text(++p, rows[i].serial));
          ASSERT_TRUE(prepared->bind_text(++p, rows[i].type));
          ASSERT_TRUE(prepared->bind_text(++p, rows[i].full_id));
          // The row's index serves as its record offset, so every row has a distinct one.
          ASSERT_TRUE(prepared->bind_int64(++p, static_cast<std::int64_t>(i)));
        }
        auto done = prepared->execute();
        ASSERT_TRUE(done) << done.error().message;
      }
      if (rollups) {
        // Plain inserts do not touch the roll-up tables, so they must be rebuilt after the last
        // batch or the roll-up plans would miss these rows.
        ASSERT_TRUE(records_db::rebuild_det_rollups(*connection));
      } else {
        ASSERT_TRUE(connection->execute("DROP TABLE IF EXISTS \"_det_hour_receiver_transmitter_rollup\"; DROP TABLE "
                                        "IF EXISTS \"_det_day_receiver_transmitter_rollup\";"));
      }
    }
    // Opened only after the writing connection has gone out of scope with its block.
    auto database = records_db::RecordsDb::open_read_only(file);
    ASSERT_TRUE(database) << database.error().message;
    start_services(std::move(*database));
  }

  // Passing no database gives a session without records, which the early-outcome test uses.
  void start_services(std::optional<records_db::RecordsDb> database) {
    auto log = operation_log::OperationLog::create(operation_log::default_config(scratch_.path() / "logs"));
    services_ = std::make_unique<BackendServices>(scratch_.path(), "test", std::move(log), std::move(database));
    auto callback = std::make_shared<backend_session::InstrumentationCallback>();
    // Without this the session would have no reason to report timing events, and the event checks
    // would have nothing to look at.
    callback->enabled = [] { return true; };
    callback->record = [this](std::string_view target, std::string_view name, json::Value payload) {
      EXPECT_EQ(target, "records.query");
      EXPECT_EQ(name, "core_query_timing");
      events_.push_back(std::move(payload));
      // The hook runs while the event is being reported, after the answer is made but before run
      // returns, so a test can change the project state at exactly that point.
      if (on_event_) on_event_();
    };
    services_->set_instrumentation_callback(callback);
  }

  void write_metadata(const em::ExpandedMetadataFile& doc) {
    ASSERT_TRUE(em::write_file(scratch_.path(), doc));
  }

  std::expected<RecordsMapResult, RecordsQueryError> run(
      RecordsMapArgs args,
      records_query_context::MetadataLoaders loaders = records_query_context::project_metadata_loaders()) {
    // A failed ASSERT in make_database ends only that helper, not the test calling it, so the
    // session can still be missing here; this returns an error instead of dereferencing null.
    if (!services_) return std::unexpected(RecordsQueryError::failed("no session"));
    auto context = records_query_context::begin_records_query(*services_, "records_map", std::move(loaders));
    if (!context) return std::unexpected(RecordsQueryError::failed(context.error().message));
    return run_records_map(*context, args);
  }

  static RecordsMapArgs args(RecordsMapMode mode, std::int64_t start, std::int64_t end) {
    RecordsMapArgs a;
    a.range_start_micros = start;
    a.range_end_micros = end;
    a.mode = mode;
    return a;
  }

  // Declared before the session so that it is destroyed after it: the directory must outlive the
  // files the session holds open.
  testing::ScratchDir scratch_;
  std::unique_ptr<BackendServices> services_;
  std::vector<json::Value> events_;
  std::function<void()> on_event_;
};

TEST_F(MapQueryTest, EveryPathCountsWhatTheMetadataSays) {
  const auto rows = detections();
  make_database(rows);
  write_metadata(chain_metadata());
  struct PathCase {
    std::string label;
    std::int64_t start;
    std::int64_t end;
    std::string source;
    std::optional<std::string> reason;
  };
  // The hybrid range has the whole hours 11:00 to 15:00 with raw edges of 30 and 45 minutes. The
  // two raw ranges contain no whole hour, so no roll-up unit fits inside them. A reason is
  // expected only when the roll-ups are not used at all.
  const std::vector<PathCase> cases = {
      {"midnight to midnight: daily plan", kDay0, kDay0 + 2 * kDay, "metadata_rollup_plan", std::nullopt},
      {"whole hours: hourly plan", kDay0 + kHour, kDay0 + 30 * kHour, "metadata_rollup_plan", std::nullopt},
      {"10:30 to 15:45: hybrid", kDay0 + 10 * kHour + 30 * kMinute, kDay0 + 15 * kHour + 45 * kMinute,
       "metadata_rollup_plan", std::nullopt},
      {"10:30 to 11:15: raw", kDay0 + 10 * kHour + 30 * kMinute, kDay0 + 11 * kHour + 15 * kMinute, "duckdb",
       "range_start_not_hour_aligned"},
      {"across the move, raw", kDay0 + 12 * kHour + 5 * kMinute, kDay0 + 12 * kHour + 50 * kMinute, "duckdb",
       "range_start_not_hour_aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // One oracle pass yields both links and animal counts, so each mode is held against the same
    // rows.
    const auto expected = oracle(rows, c.start, c.end);
    auto synctag = run(args(RecordsMapMode::synctag_performance, c.start, c.end));
    ASSERT_TRUE(synctag) << synctag.error().message;
    EXPECT_EQ(synctag->aggregation_source, c.source);
    EXPECT_EQ(synctag->hour_rollup_fallback_reason, c.reason);
    EXPECT_EQ(links_of(*synctag), expected.links);
    EXPECT_TRUE(synctag->animal_receivers.empty());
    // The station list follows the metadata, not the counts: S4 is present even for ranges before
    // any receiver stood there.
    EXPECT_EQ(synctag->stations.size(), static_cast<std::size_t>(kStations));

    auto animal = run(args(RecordsMapMode::animal_detections, c.start, c.end));
    ASSERT_TRUE(animal) << animal.error().message;
    EXPECT_EQ(animal->aggregation_source, c.source);
    EXPECT_EQ(animals_of(*animal), expected.animals);
    EXPECT_TRUE(animal->synctag_links.empty());
  }
  // One event per answer, with two modes per case.
  EXPECT_EQ(events_.size(), 2 * cases.size());
}

TEST_F(MapQueryTest, WithoutRollUpsTheRawPathSaysWhy) {
  const auto rows = detections();
  make_database(rows, false);
  write_metadata(chain_metadata());
  // The range is aligned to whole hours, so the missing tables are the only reason left for the
  // raw path. It also spans the move at 12:20.
  const std::int64_t start = kDay0 + 10 * kHour;
  const std::int64_t end = kDay0 + 14 * kHour;
  auto answer = run(args(RecordsMapMode::synctag_performance, start, end));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->aggregation_source, "duckdb");
  EXPECT_EQ(answer->hour_rollup_fallback_reason, "rollup_table_missing");
  EXPECT_EQ(links_of(*answer), oracle(rows, start, end).links);
}

TEST_F(MapQueryTest, ScopeRatesAndTotals) {
  const auto rows = detections();
  make_database(rows);
  write_metadata(chain_metadata());
  auto request = args(RecordsMapMode::synctag_performance, kDay0, kDay0 + kDay);
  // The leading space must not keep the ID from matching, since the expected counts use the exact
  // ID.
  request.transmitter_scope.criteria = payloads::TransmitterIdCriteria{{" " + builtin_id(1), ""}};
  auto scoped = run(request);
  ASSERT_TRUE(scoped) << scoped.error().message;
  const auto expected = oracle(rows, kDay0, kDay0 + kDay, builtin_id(1));
  EXPECT_EQ(links_of(*scoped), expected.links);
  ASSERT_FALSE(scoped->synctag_links.empty());
  std::uint64_t mapped = 0;
  for (const auto& link : scoped->synctag_links) {
    // This transmitter belongs to receiver 1, which stays at S1 throughout, so links can only lead
    // from S1 to S0 or S2.
    EXPECT_EQ(link.source_station, "S1");
    // The range is exactly one day, so the rate is the count over 24 hours.
    EXPECT_DOUBLE_EQ(link.rate_per_hour, link.count / 24.0);
    EXPECT_NEAR(link.distance_meters, 400, 0.01);
    mapped += link.count;
  }
  EXPECT_EQ(scoped->mapped_rows, mapped);
  EXPECT_EQ(scoped->total_rows, mapped);
  EXPECT_EQ(scoped->synctag_summary.link_count, scoped->synctag_links.size());
}

TEST_F(MapQueryTest, EarlyOutcomesInOrder) {
  struct OutcomeCase {
    std::string label;
    bool database;
    bool det_rows;
    double spacing;  // 0: no station positions
    RecordsMapMode mode;
    std::string outcome;
  };
  // The order shows where two conditions hold at once: with neither detections nor positions, the
  // missing positions are reported, not the missing detections. In the last case 900 m exceeds the
  // default distance of 500 m.
  const std::vector<OutcomeCase> cases = {
      {"no database", false, false, 400, RecordsMapMode::synctag_performance, "none"},
      {"no detections, no positions", true, false, 0, RecordsMapMode::animal_detections, "no_station_positions"},
      {"no detections, stations", true, false, 400, RecordsMapMode::animal_detections, "no_det"},
      {"detections, no positions", true, true, 0, RecordsMapMode::synctag_performance, "no_station_positions"},
      {"stations farther apart than the distance", true, true, 900, RecordsMapMode::synctag_performance,
       "no_neighbor_pairs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Events pile up in the fixture, so they are cleared for the check of exactly one event per
    // case.
    events_.clear();
    if (!c.database) {
      start_services(std::nullopt);
    } else {
      make_database(c.det_rows ? detections() : std::vector<Det>{});
    }
    em::ExpandedMetadataFile doc = chain_metadata(c.spacing);
    if (c.spacing == 0) {
      for (auto& s : doc.stations) s.deployments[0].positions.clear();
    }
    write_metadata(doc);
    auto answer = run(args(c.mode, kDay0, kDay0 + kDay));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->aggregation_source, c.outcome);
    EXPECT_TRUE(answer->loaded);
    // Stations and viewport come from the metadata alone, so they are filled in even without a
    // database.
    EXPECT_EQ(answer->stations.size(), c.spacing == 0 ? 0u : static_cast<std::size_t>(kStations));
    EXPECT_EQ(answer->viewport_bounds.has_value(), c.spacing != 0);
    EXPECT_TRUE(answer->synctag_links.empty() && answer->animal_receivers.empty());
    EXPECT_EQ(answer->synctag_summary.link_count + answer->animal_summary.receiver_count, 0u);
    EXPECT_FALSE(answer->synctag_links_truncated || answer->animal_receivers_truncated);
    EXPECT_EQ(answer->total_rows + answer->mapped_rows, 0u);
    EXPECT_FALSE(answer->hour_rollup_fallback_reason);
    EXPECT_EQ(answer->neighbor_distance_meters, 500);
    ASSERT_EQ(events_.size(), 1u);
    // The timing event carries the same outcome as the answer, so early answers can be told apart
    // in the log as well.
    EXPECT_EQ(events_[0]["source"], c.outcome);
  }
}

TEST_F(MapQueryTest, FailuresSupersessionAndStaleAnswers) {
  make_database(detections());
  write_metadata(chain_metadata());
  const auto request = args(RecordsMapMode::synctag_performance, kDay0, kDay0 + kDay);

  // The end is exclusive, so equal bounds describe an empty range and are refused as bad
  // arguments.
  auto empty_range = run(args(RecordsMapMode::synctag_performance, 5, 5));
  ASSERT_FALSE(empty_range);
  EXPECT_EQ(empty_range.error().kind, RecordsQueryError::Kind::invalid_args);
  EXPECT_EQ(empty_range.error().message, "records_map: end must exceed start (5 >= 5)");

  // A metadata save while the metadata loads: the query ends at its next check.
  auto loaders = records_query_context::project_metadata_loaders();
  // The original loader is copied out first; calling loaders.load from inside its own replacement
  // would recurse forever.
  auto load = loaders.load;
  loaders.load = [&, load](const fs::path& dir) {
    // The request goes stale before the load starts, yet the load itself succeeds, so the failure
    // must come from the check that follows it.
    services_->invalidate_records_queries();
    return load(dir);
  };
  auto superseded = run(request, loaders);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().kind, RecordsQueryError::Kind::superseded);
  EXPECT_EQ(superseded.error().message, "records_map: superseded by a newer request");

  // The state moving on once the answer is made: the event is reported, the answer dropped.
  on_event_ = [&] { services_->invalidate_records_queries(); };
  auto stale = run(request);
  ASSERT_FALSE(stale);
  // The message differs from the one above: here the finished query meets a newer project state,
  // whereas before it was stopped between steps.
  EXPECT_EQ(stale.error().message, "records_map: superseded by a newer project state");
  // Cleared so that later runs are not invalidated by the hook.
  on_event_ = nullptr;

  // An unreadable metadata file fails and changes nothing.
  const fs::path file = scratch_.path() / "expanded-metadata.json";
  { std::ofstream(file) << "{ not json"; }
  auto unreadable = run(request);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("expanded metadata: ")) << unreadable.error().message;
  // The query only reads the metadata; a file it cannot parse must be left as it was, not replaced
  // or repaired.
  EXPECT_EQ(testing::read_file(file), "{ not json");
  // The refused range, the superseded run and the unreadable file reported nothing, since only
  // finished answers send an event.
  EXPECT_EQ(events_.size(), 1u);  // only the stale answer's
}

TEST_F(MapQueryTest, BadMetadataGivesFewerPositionsNotFailures) {
  make_database(detections());
  em::ExpandedMetadataFile doc = chain_metadata();
  // Quotes and SQL in a station name must travel as plain data; the last check below looks for
  // detections under this exact name.
  doc.stations[0].name = "S0'; DROP TABLE \"DET\"; --";
  // This leaves S1 without a usable position, because coordinates must be finite.
  doc.stations[1].deployments[0].positions[0].latitude = std::nan("");
  // The pole and both signs of the 180° meridian are the limits of valid coordinates, where the
  // distance and longitude arithmetic is most delicate.
  doc.stations[2].deployments[0].positions[0].latitude = 90;
  doc.stations[2].deployments[0].positions[0].longitude = 180;
  doc.stations[3].deployments[0].positions[0].longitude = -180;
  doc.stations.push_back(doc.stations[4]);  // a shared name: listed, never counted
  write_metadata(doc);
  for (auto mode : {RecordsMapMode::synctag_performance, RecordsMapMode::animal_detections}) {
    auto answer = run(args(mode, kDay0, kDay0 + kDay));
    ASSERT_TRUE(answer) << answer.error().message;
    for (const auto& link : answer->synctag_links) EXPECT_NE(link.target_station, "S4");
    // Receiver 3 hears animal tags at S4 from 12:20 on, so S4 would appear here if the shared name
    // were counted.
    for (const auto& receiver : answer->animal_receivers) EXPECT_NE(receiver.station_name, "S4");
  }
  auto again = run(args(RecordsMapMode::animal_detections, kDay0, kDay0 + kDay));
  ASSERT_TRUE(again);
  // This is the number of map entries with that name, not the number of detections: it shows that
  // S0 is still counted.
  EXPECT_EQ(animals_of(*again).count("S0'; DROP TABLE \"DET\"; --"), 1u);
}

}  // namespace
}  // namespace corv::records_map
