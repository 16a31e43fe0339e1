// The records map end to end through `corvantiline-core --session`: early answers, the paths read
// from the timing events beside an SQL oracle over DET and the saved metadata, what a link and an
// animal entry count, the arguments, an apply seen by the next map, and maps ended as superseded.

#include <algorithm>

#include "core/commands/tests/map_cli_fixture.h"

namespace corv::map_cli {
namespace {

using records_cli::request_with_id;

// The two modes the command accepts; the refusal of `animal` further down spells out the same
// pair.
constexpr std::string_view kSynctag = "synctag_performance";
constexpr std::string_view kAnimal = "animal_detections";

// Division truncates toward zero, so this is a floor only for values from 0 up: 25 with unit 10
// gives 20, but -5 gives 0. The detection times put through it must lie at or after 1970.
std::int64_t floor_to(std::int64_t value, std::int64_t unit) { return value / unit * unit; }

TEST_F(MapCliTest, EarlyAnswersComeInOrderWithTheirStationsAndATimingEvent) {
  // An empty `outcome` marks a step whose reply is skipped, a metadata save; `stations` says
  // whether the answer should list the stations and bounds around them.
  struct Expected {
    std::string outcome;
    bool stations;
  };
  // Both lists grow together over the calls of `run`, so entry i of one belongs to entry i of the
  // other and, in the end, to timing event i.
  std::vector<Expected> expected;
  std::vector<Value> answers;
  // Sends the steps as one batch and keeps the answers of the maps. A failed ASSERT leaves the
  // lambda, not the test, so the later steps still run and the list of answers may come out short;
  // the size checks further down depend on that.
  auto run = [&](const std::vector<std::pair<std::string, Expected>>& steps) {
    std::vector<std::string> requests;
    for (const auto& [line, outcome] : steps) requests.push_back(line);
    const auto replies = queries(requests);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].second.outcome.empty()) continue;  // a metadata save
      ASSERT_TRUE(replies[i].contains("ok")) << replies[i].dump();
      answers.push_back(replies[i]["ok"]);
      expected.push_back(steps[i].second);
    }
  };
  const std::string synctag = map_request(kSynctag, kDay0, kDay0 + kDay);
  const std::string animal = map_request(kAnimal, kDay0, kDay0 + kDay);
  const Expected save{"", false};

  // A project without a Dataset yet: its records database is empty. (A context without any
  // database, "none", never reaches the driver; the query's own tests cover it.)
  run({{save_request(metadata()), save}, {synctag, {"no_det", true}}});

  // Logs without detections.
  fs::remove_all(project_ / "logs");
  for (std::string name : {"VR2AR-69_555438.csv", "VR2AR-69_555438-long.csv"}) {
    fs::copy_file(testing::real_fixtures_dir() / name, project_ / name);
  }
  apply_all({"VR2AR-69_555438-long.csv", "VR2AR-69_555438.csv"});
  // There are no detections during either map, yet the first one reports the missing positions:
  // positions are looked at before detections. Saving stations with positions in the same batch
  // moves the same request on to `no_det`.
  run({{save_request(metadata(false)), save},
       {animal, {"no_station_positions", false}},
       {save_request(metadata()), save},
       {animal, {"no_det", true}}});

  // Detections.
  write_logs();
  apply_all(generated_keys());
  Value far = map_args(kSynctag, kDay0, kDay0 + kDay);
  // Neighbouring stations stand 400 m apart, so a limit of 399 leaves no pair although stations
  // and detections are both there.
  far["neighbor_distance_meters"] = 399;
  run({{save_request(metadata(false)), save},
       {synctag, {"no_station_positions", false}},
       {save_request(metadata()), save},
       {request("records_map", far), {"no_neighbor_pairs", true}}});

  // Saves leave no map event, so events and answers line up one to one; the loop indexes both and
  // needs equal sizes.
  const auto events = map_timings();
  ASSERT_EQ(events.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(expected[i].outcome);
    const Value& a = answers[i];
    EXPECT_EQ(a["aggregation_source"], expected[i].outcome);
    EXPECT_EQ(events[i]["source"], expected[i].outcome);
    EXPECT_EQ(events[i]["aggregate_ms"], 0.0);
    EXPECT_EQ(a["loaded"], true);
    EXPECT_EQ(a["stations"].size(), expected[i].stations ? static_cast<std::size_t>(kStations) : 0u);
    // Bounds need a station to enclose, so they are null exactly when the station list is empty.
    EXPECT_EQ(a["viewport_bounds"].is_null(), !expected[i].stations);
    // An early answer keeps its full shape: empty lists and zero summaries, not nulls. The
    // fallback reason alone is null here, since no roll-up was passed over.
    EXPECT_EQ(a["synctag_links"], Value::array());
    EXPECT_EQ(a["animal_receivers"], Value::array());
    EXPECT_EQ(a["synctag_summary"], (Value{{"link_count", 0}, {"max_rate_per_hour", 0.0}}));
    EXPECT_EQ(a["animal_summary"], (Value{{"max_rate_per_hour", 0.0}, {"receiver_count", 0}, {"total_rate_per_hour", 0.0}}));
    EXPECT_EQ(a["synctag_links_truncated"], false);
    EXPECT_EQ(a["animal_receivers_truncated"], false);
    EXPECT_EQ(a["total_rows"], 0);
    EXPECT_EQ(a["mapped_rows"], 0);
    EXPECT_EQ(a["hour_rollup_fallback_reason"], Value());
  }
  // The fifth answer is the 399 m map. The guard keeps the index in range when a step failed
  // earlier.
  if (answers.size() == 5) {
    EXPECT_EQ(answers[4]["neighbor_distance_meters"], 399.0);
    const Value& viewport = answers[4]["viewport_bounds"];
    EXPECT_EQ(viewport["min_latitude"], 45.0);
    EXPECT_EQ(viewport["min_longitude"], longitude_of(0));
    EXPECT_EQ(viewport["max_longitude"], longitude_of(kStations - 1));
  }
}

// Each range is asked in both modes and held against counts taken by SQL; one range is asked again
// once the roll-up tables are gone.
TEST_F(MapCliTest, EveryPathCountsWhatTheOracleCountsAlsoAcrossTheMove) {
  apply_all(generated_keys());
  save_metadata(metadata());
  // One oracle serves both the roll-up and the raw path. A roll-up counts a repeated detection
  // once, so a repeat in the logs could make the paths differ for a reason this test is not about.
  ASSERT_EQ(sql("SELECT count(*) - count(DISTINCT (trim(\"Serial Number\"), \"Device Time (UTC)\", trim(\"Full ID\"), "
                "\"Detection Type\")) FROM \"DET\"")
                .at(0)[0],
            0)
      << "the logs repeat a detection";
  const auto extent = sql("SELECT min(epoch_us(\"Device Time (UTC)\")), max(epoch_us(\"Device Time (UTC)\")) FROM \"DET\"");
  // The end of a range is exclusive, so a whole day is added after rounding down: a last detection
  // at exactly midnight still falls inside.
  const std::int64_t first_day = floor_to(extent.at(0)[0].get<std::int64_t>(), kDay);
  const std::int64_t end_day = floor_to(extent.at(0)[1].get<std::int64_t>(), kDay) + kDay;
  struct PathCase {
    std::string label;
    std::int64_t start;
    std::int64_t end;
    std::string source;
    Value reason;
  };
  // The first three ranges contain at least one full clock hour and expect the roll-ups, even with
  // ragged edges: 10:30 to 15:45 holds the hours from 11:00 to 15:00. The last two contain none,
  // so the raw rows answer and the reason is given.
  const std::vector<PathCase> cases = {
      {"the whole Dataset, midnight to midnight", first_day, end_day, "metadata_rollup_plan", nullptr},
      {"whole hours across the move", kDay0 + kHour, kDay0 + 30 * kHour, "metadata_rollup_plan", nullptr},
      {"10:30 to 15:45 across the move", kDay0 + 10 * kHour + 30 * kMinute, kDay0 + 15 * kHour + 45 * kMinute,
       "metadata_rollup_plan", nullptr},
      {"10:30 to 11:15", kDay0 + 10 * kHour + 30 * kMinute, kDay0 + 11 * kHour + 15 * kMinute, "duckdb",
       "range_start_not_hour_aligned"},
      {"12:05 to 12:50 across the move", kDay0 + 12 * kHour + 5 * kMinute, kDay0 + 12 * kHour + 50 * kMinute,
       "duckdb", "range_start_not_hour_aligned"},
  };
  std::vector<std::string> requests;
  // Two requests per case, so case i owns answers and events 2i (synctag) and 2i + 1 (animal).
  for (const auto& c : cases) {
    requests.push_back(map_request(kSynctag, c.start, c.end));
    requests.push_back(map_request(kAnimal, c.start, c.end));
  }
  const auto answers = queries(requests);
  const auto events = map_timings();
  ASSERT_EQ(events.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const Value& synctag = answers[2 * i]["ok"];
    const Value& animal = answers[2 * i + 1]["ok"];
    for (std::size_t e : {2 * i, 2 * i + 1}) {
      EXPECT_EQ(events[e]["source"], c.source);
      EXPECT_EQ(events[e]["hour_rollup_fallback_reason"], c.reason);
    }
    EXPECT_EQ(synctag["aggregation_source"], c.source);
    EXPECT_EQ(synctag["hour_rollup_fallback_reason"], c.reason);
    const Counts links = oracle_links(c.start, c.end);
    // Without this, an oracle and an answer that are both empty would pass as equal.
    EXPECT_FALSE(links.empty());
    EXPECT_EQ(links_of(synctag), links);
    EXPECT_EQ(animals_of(animal), oracle_animals(c.start, c.end));
  }
  // Before the move the last receiver hears its neighbour from ST-3; after it, from ST-4, which is
  // no neighbour of ST-2.
  const Value& across = answers[4]["ok"];
  // Answer 4 is the synctag map of the third case, 10:30 to 15:45, which has detections on both
  // sides of the move.
  EXPECT_GT(links_of(across).count("ST-3->ST-2"), 0u);
  EXPECT_EQ(links_of(across).count("ST-4->ST-2"), 0u);

  // Without the roll-ups every range is read from the raw rows, and says why.
  {
    // The block ends the connection and the database before the next session opens the same file;
    // DuckDB lets only one process hold a file open for writing.
    auto database = duckdb::Database::open((control() / "records.duckdb").string());
    ASSERT_TRUE(database);
    auto connection = duckdb::Connection::connect(*database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("DROP TABLE \"_det_hour_receiver_transmitter_rollup\"; "
                                    "DROP TABLE \"_det_day_receiver_transmitter_rollup\";"));
  }
  // This range of whole hours was answered from the roll-ups above, so its edges cannot be what
  // sends it to the raw rows now.
  const auto raw = queries({map_request(kSynctag, cases[1].start, cases[1].end)});
  EXPECT_EQ(raw.at(0)["ok"]["aggregation_source"], "duckdb") << raw.at(0).dump();
  EXPECT_EQ(raw.at(0)["ok"]["hour_rollup_fallback_reason"], "rollup_table_missing");
  EXPECT_EQ(links_of(raw.at(0)["ok"]), oracle_links(cases[1].start, cases[1].end));
}

TEST_F(MapCliTest, LinksCountNeighboursBuiltInTransmittersAndAnimalEntriesTheRest) {
  apply_all(generated_keys());
  save_metadata(metadata());
  // Twelve hours that end before the move, so a rate is the count divided by 12 and every receiver
  // stays at one station.
  const std::int64_t start = kDay0;
  const std::int64_t end = kDay0 + 12 * kHour;
  Value scoped = map_args(kSynctag, start, end);
  // The id is padded with a space and a tab and stands beside an empty one: the scope has to trim
  // the first and ignore the second to match the oracle for the plain id.
  scoped["transmitter_scope"] = Value{{"criteria", {{"specific_ids", Value::array({" " + builtin_id(1) + "\t", ""})}}}};
  Value without_st0 = metadata();
  // An empty object in place of the coordinates leaves the station in the document but without a
  // position.
  without_st0["stations"][0]["deployments"][0]["positions"][0] = Value::object();
  // Order matters: the save sits between two equal animal maps, so answer 2 shows the old
  // metadata, 3 is the save's own reply and 4 shows the new metadata.
  const auto answers = queries({map_request(kSynctag, start, end), request("records_map", scoped),
                                map_request(kAnimal, start, end), save_request(without_st0),
                                map_request(kAnimal, start, end)});

  // Links: the neighbours' built-in transmitters only, never the reference tag at ST-1.
  const Value& all = answers[0]["ok"];
  const Counts links = links_of(all);
  EXPECT_EQ(links, oracle_links(start, end));
  // The summary is worked out again from the listed links, so it must agree with the list and not
  // only with the oracle.
  double max_rate = 0;
  std::uint64_t mapped = 0;
  for (const auto& link : all["synctag_links"]) {
    EXPECT_EQ(link["id"], link["source_station"].get<std::string>() + "->" + link["target_station"].get<std::string>());
    EXPECT_NEAR(link["distance_meters"].get<double>(), 400, 0.01);
    // A count of 30 over the 12 hours gives 2.5 per hour.
    EXPECT_EQ(link["rate_per_hour"], link["count"].get<std::uint64_t>() / 12.0);
    max_rate = std::max(max_rate, link["rate_per_hour"].get<double>());
    mapped += link["count"].get<std::uint64_t>();
  }
  EXPECT_EQ(all["synctag_summary"], (Value{{"link_count", links.size()}, {"max_rate_per_hour", max_rate}}));
  EXPECT_EQ(all["mapped_rows"], mapped);
  EXPECT_EQ(all["total_rows"], mapped);
  EXPECT_EQ(all["animal_receivers"], Value::array());

  // A criteria scope keeps its ids only: the links out of ST-1, and the same counts there.
  const Counts only_one = links_of(answers[1]["ok"]);
  EXPECT_EQ(only_one, oracle_links(start, end, builtin_id(1)));
  // ST-1 has a neighbour on either side, ST-0 and ST-2, hence two links out of it.
  ASSERT_EQ(only_one.size(), 2u);
  EXPECT_EQ(only_one.at("ST-1->ST-0"), links.at("ST-1->ST-0"));
  EXPECT_EQ(only_one.at("ST-1->ST-2"), links.at("ST-1->ST-2"));

  // Animal entries: every other transmitter (the reference tag too) per receiving station, by count
  // descending and then name, the summary over the positive rates.
  const Value& animal = answers[2]["ok"];
  EXPECT_EQ(animals_of(animal), oracle_animals(start, end));
  EXPECT_EQ(animal["synctag_links"], Value::array());
  const Value& receivers = animal["animal_receivers"];
  ASSERT_EQ(receivers.size(), 4u);
  double total_rate = 0;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    EXPECT_EQ(receivers[i]["rate_per_hour"], receivers[i]["count"].get<std::uint64_t>() / 12.0);
    total_rate += receivers[i]["rate_per_hour"].get<double>();
    if (i == 0) continue;
    // Negating the count turns "count descending, then name ascending" into plain pair order: 9 at
    // ST-1, 9 at ST-2 and 4 at ST-0 become (-9, ST-1) < (-9, ST-2) < (-4, ST-0). The strict
    // comparison also rules out a station listed twice.
    const auto before = std::make_pair(-receivers[i - 1]["count"].get<std::int64_t>(),
                                       receivers[i - 1]["station_name"].get<std::string>());
    const auto here =
        std::make_pair(-receivers[i]["count"].get<std::int64_t>(), receivers[i]["station_name"].get<std::string>());
    EXPECT_LT(before, here);
  }
  EXPECT_EQ(animal["animal_summary"]["receiver_count"], 4);
  EXPECT_DOUBLE_EQ(animal["animal_summary"]["total_rate_per_hour"].get<double>(), total_rate);
  // All rates share the same 12 hours, so the receiver with the highest count, listed first, has
  // the highest rate too.
  EXPECT_EQ(animal["animal_summary"]["max_rate_per_hour"], receivers[0]["rate_per_hour"]);
  EXPECT_EQ(animal["synctag_summary"], (Value{{"link_count", 0}, {"max_rate_per_hour", 0.0}}));

  // A station without a position is off the list, and so are its detections.
  const Value& unlisted = answers[4]["ok"];
  EXPECT_EQ(unlisted["stations"].size(), static_cast<std::size_t>(kStations - 1));
  Counts expected = oracle_animals(start, end);
  expected.erase("ST-0");
  EXPECT_EQ(animals_of(unlisted), expected);
}

TEST_F(MapCliTest, DistancesAreClampedAndMalformedRequestsRefused) {
  apply_all(generated_keys());
  save_metadata(metadata());
  const std::int64_t start = kDay0 + 13 * kHour;  // after the move: ST-4 and ST-2 are 800 m apart
  const std::int64_t end = kDay0 + 20 * kHour;
  std::vector<std::string> requests;
  // A null leaves the arguments as `map_args` builds them, which the answer reports as 500 m; -5
  // is raised to 0 and 250000 lowered to 100000.
  for (Value distance : {Value(), Value(-5), Value(250000)}) {
    Value args = map_args(kSynctag, start, end);
    if (!distance.is_null()) args["neighbor_distance_meters"] = distance;
    requests.push_back(request("records_map", args));
  }
  // Raw lines, because the missing field, the null scope, the unknown mode and the empty range (5
  // to 5) are about the exact text received. Each has one thing wrong, and the whole message is
  // compared.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"command":"records_map","args":{"range_start_micros":0,"range_end_micros":1,"mode":"animal_detections"}})",
       "invalid args: records_map: missing field `transmitter_scope`"},
      {R"({"command":"records_map","args":{"range_start_micros":0,"range_end_micros":1,"mode":"animal_detections","transmitter_scope":null}})",
       "invalid args: records_map: invalid type: null, expected string or map"},
      {R"({"command":"records_map","args":{"range_start_micros":0,"range_end_micros":1,"mode":"animal","transmitter_scope":"all_detected"}})",
       "invalid args: records_map: unknown variant `animal`, expected `synctag_performance` or `animal_detections`"},
      {R"({"command":"records_map","args":{"range_start_micros":5,"range_end_micros":5,"mode":"animal_detections","transmitter_scope":"all_detected"}})",
       "invalid args: records_map: end must exceed start (5 >= 5)"},
  };
  for (const auto& [line, message] : refused) requests.push_back(line + "\n");
  // The span of these bounds is 2^64 - 1 microseconds, too large for a signed 64-bit difference,
  // so the rate must not be computed through one. The distance of 1e308 checks the upper clamp far
  // beyond any real value.
  Value widest = map_args(kAnimal, INT64_MIN, INT64_MAX);
  widest["neighbor_distance_meters"] = 1e308;
  requests.push_back(request("records_map", widest));
  const auto answers = queries(requests);

  EXPECT_EQ(answers[0]["ok"]["neighbor_distance_meters"], 500.0);
  EXPECT_EQ(links_of(answers[0]["ok"]), oracle_links(start, end));
  EXPECT_EQ(answers[1]["ok"]["neighbor_distance_meters"], 0.0);
  // At 0 m no two stations are neighbours, so the clamped request ends early instead of failing.
  EXPECT_EQ(answers[1]["ok"]["aggregation_source"], "no_neighbor_pairs");
  EXPECT_EQ(answers[2]["ok"]["neighbor_distance_meters"], 100000.0);
  EXPECT_GT(links_of(answers[2]["ok"]).count("ST-4->ST-2"), 0u);  // 800 m now counts
  // The refusals follow the three distance requests, hence the offset of 3; a refused line does
  // not end the session, as the widest map after them is still answered.
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(answers[3 + i]["error"], refused[i].second);
  // The widest range: every detection, with rates over the whole span.
  const Value& all_time = answers[3 + refused.size()]["ok"];
  EXPECT_EQ(all_time["neighbor_distance_meters"], 100000.0);
  EXPECT_EQ(animals_of(all_time), oracle_animals(INT64_MIN, INT64_MAX));
  for (const auto& receiver : all_time["animal_receivers"]) {
    EXPECT_GT(receiver["rate_per_hour"].get<double>(), 0);
    // The divisor is the span in hours, about 5.1 billion, so the rates are tiny but must stay
    // above zero.
    EXPECT_DOUBLE_EQ(receiver["rate_per_hour"].get<double>(),
                     receiver["count"].get<double>() / (18446744073709551615.0 / 3'600'000'000.0));
  }

  // An unreadable metadata file fails the map, changes nothing and reports no timing.
  const fs::path file = control() / "expanded-metadata.json";
  { std::ofstream(file, std::ios::trunc) << "{ not json"; }
  const auto unreadable = queries({map_request(kAnimal, kDay0, kDay0 + kDay)});
  EXPECT_TRUE(unreadable.at(0)["error"].get<std::string>().find("expanded metadata: ") != std::string::npos)
      << unreadable.at(0).dump();
  EXPECT_EQ(testing::read_file(file), "{ not json");
  // Three distances and the widest range make four; the four refusals and the unreadable metadata
  // add nothing.
  EXPECT_EQ(map_timings().size(), 4u);  // answers only, no failure
}

TEST_F(MapCliTest, AnApplyIsSeenByTheNextMapOfTheSameSession) {
  // The last receiver's log comes later: until then its transmitter is no receiver's own.
  const auto keys = generated_keys();
  apply_all({keys[0], keys[1], keys[2]});
  save_metadata(metadata());
  // The review is made before the session starts, since its id has to be written into the apply
  // request when the batch is put together.
  const std::string review = scan_and_include({keys[3]});
  const std::int64_t start = kDay0;
  const std::int64_t end = kDay0 + 12 * kHour;
  // One session runs all three, so the second map must not reuse anything the first one learned
  // about the Dataset before the apply.
  const auto replies = in_project({map_request(kSynctag, start, end), apply_request(Value{{"files_review_id", review}}),
                                   map_request(kSynctag, start, end)});
  EXPECT_EQ(links_of(replies.at(0).ok()).count("ST-3->ST-2"), 0u);
  EXPECT_EQ(replies.at(1).ok()["kind"], "applied");
  const Counts after = links_of(replies.at(2).ok());
  EXPECT_GT(after.count("ST-3->ST-2"), 0u);
  // The oracle is read after the session, when the fourth log is in the Dataset, so it fits the
  // second map only.
  EXPECT_EQ(after, oracle_links(start, end));
}

// Runs twice with a fresh session, once per kind of request that ends a running map.
TEST_F(MapCliTest, ANewerMapOrAMetadataSaveEndsAHeldMapAsSuperseded) {
  apply_all(generated_keys());
  save_metadata(metadata());
  const Value args = map_args(kSynctag, kDay0, kDay0 + kDay);
  for (const std::string& newer : {request_with_id(2, "records_map", args),
                                   request_with_id(2, "metadata_set", Value{{"metadata", metadata()}})}) {
    SCOPED_TRACE(newer);
    auto session = held_session("records_map");
    session->send(request("project_open", Value{{"path", project_.string()}}));
    ASSERT_EQ(session->next_answer()["ok"]["kind"], "opened");
    session->send(request_with_id(1, "records_map", args));
    // Waiting for this line is what makes the test dependable: the first map is known to be held
    // midway before the newer request goes out.
    EXPECT_EQ(session->next(), (Value{{"held", "records_map"}}));
    session->send(newer);
    // The two answers may come in either order, so they are filed by request id.
    std::map<int, Value> answers;
    for (int i = 0; i < 2; ++i) {
      Value line = session->next_answer();
      answers[line["id"].get<int>()] = line;
    }
    EXPECT_EQ(answers[1]["error"], "records_map: superseded by a newer request");
    EXPECT_TRUE(answers[2].contains("ok")) << answers[2].dump();
    // Ending a map early must not upset the session, which still closes with exit code 0.
    EXPECT_EQ(session->finish(), 0);
  }
}

}  // namespace
}  // namespace corv::map_cli
