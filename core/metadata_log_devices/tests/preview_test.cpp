// The whole preview of the device search over small hand-written records against a preview built
// by the test's own SQL from the records and the stored devices, for several thresholds and with
// the hourly roll-up agreeing, altered or dropped.

#include <gtest/gtest.h>

#include "core/metadata_log_devices/metadata_log_devices.h"
#include "core/metadata_log_devices/tests/small_logs.h"

namespace corv::metadata_log_devices {
namespace {

using expanded_metadata::DeviceMetadata;
using expanded_metadata::ExpandedMetadataFile;
using records_db::testing::text_rows;
using testing::exec;
using testing::split;
using A = DeviceLogMiningAction;

// R1's device already lists its T1; an anonymous device lists R2's T2 with Q7 (absorbed by R2);
// another anonymous device lists W1; K lists V3.
ExpandedMetadataFile stored_document() {
  ExpandedMetadataFile f;
  // The serial " " and the ID " W1 " are padded on purpose: the device must count as anonymous and
  // its ID must match W1 in the records.
  f.devices = {DeviceMetadata{"R1", "V13", std::nullopt, {{"T1"}}},
               DeviceMetadata{"", std::nullopt, "spare", {{"T2"}, {"Q7"}}},
               DeviceMetadata{" ", std::nullopt, std::nullopt, {{" W1 "}}},
               DeviceMetadata{"K", std::nullopt, std::nullopt, {{"V3"}}}};
  return f;
}

// The stored devices as rows (pos, serial, tid) of a temporary table.
void load_document(const records_db::RecordsDb& db, const ExpandedMetadataFile& document) {
  std::vector<std::string> statements = {"CREATE OR REPLACE TEMP TABLE doc (pos INTEGER, serial VARCHAR, tid VARCHAR)"};
  // The position identifies a device in SQL, which the serial cannot do, as two of the devices are
  // anonymous. A device without transmitter IDs would get no row, so the oracle relies on each
  // stored device listing at least one.
  for (std::size_t i = 0; i < document.devices.size(); ++i) {
    for (const auto& t : document.devices[i].transmitter_ids) {
      statements.push_back("INSERT INTO doc VALUES (" + std::to_string(i) + ", trim('" + document.devices[i].serial_number +
                           "'), trim('" + t.transmitter_id + "'))");
    }
  }
  exec(db, statements);
}

std::vector<std::string> list(const std::string& cell) {
  // string_agg over no rows gives NULL, which means no items, as for the claims of R0.
  if (cell.empty() || cell == "NULL") return {};
  auto items = split(cell, ',');
  for (auto& item : items) {
    // An empty serial cannot be told from an empty list in text, so the query writes "~" for it:
    // "~" becomes one empty string, while an empty cell becomes no items.
    if (item == "~") item.clear();  // an anonymous device
  }
  return items;
}

A action(const std::string& text) {
  // Goes through to_value, so the names used in the SQL must match the ones the preview is written
  // with.
  for (A a : {A::create, A::update, A::merge, A::already_represented, A::below_threshold, A::conflict}) {
    if (to_value(a) == text) return a;
  }
  // The failure is recorded without stopping the test; the value returned after it only lets the
  // oracle finish.
  ADD_FAILURE() << text;
  return A::conflict;
}

// The preview from SQL over the raw detections, the configuration rows, the project files and the
// stored devices (which, in this document, meet no conflict beyond a contested claim).
DeviceLogMiningPreview oracle(const records_db::RecordsDb& db, std::uint64_t threshold) {
  const std::uint64_t t = std::max<std::uint64_t>(threshold, 1);
  // The steps build on each other. UNION leaves one claims row per receiver and ID, so a count of
  // 1 in owned means a single claimant. An anonymous device listing an owned ID is absorbed by
  // that claimant, and listed then holds the IDs as they stand after the merges. For example, R2
  // alone claims T2, so it absorbs the device at position 1 and also gains Q7, while T3, claimed
  // by R3 and R4, goes to neither. A listed ID is represented whatever its count; only the others
  // meet the threshold.
  const std::string with =
      "WITH d AS (" + testing::kDistinctDetections +
      "), ext AS (SELECT x, count(*) e, count(DISTINCT r) FILTER (WHERE NOT starts_with(r, '#')) dr FROM d WHERE NOT s "
      "GROUP BY x), selfc AS (SELECT r, x, count(*) n FROM d WHERE s GROUP BY r, x), "
      "cfgc AS (SELECT r, x FROM (" + testing::kConfiguredTransmitters + ") WHERE r IS NOT NULL AND x <> ''), "
      "claims AS (SELECT r, x FROM selfc UNION SELECT r, x FROM cfgc), "
      "known AS (SELECT trim(receiver_serial) r FROM _project_file WHERE trim(receiver_serial) <> '' UNION SELECT r FROM claims), "
      "owned AS (SELECT any_value(r) r, x FROM claims GROUP BY x HAVING count(*) = 1), "
      "absorbed AS (SELECT DISTINCT o.r, doc.pos FROM owned o JOIN doc ON doc.tid = o.x AND doc.serial = ''), "
      "listed AS (SELECT serial, tid x FROM doc WHERE pos NOT IN (SELECT pos FROM absorbed) "
      "  UNION SELECT a.r, doc.tid FROM absorbed a JOIN doc USING (pos) UNION SELECT r, x FROM owned), "
      "kind AS (SELECT ext.*, CASE WHEN x IN (SELECT x FROM listed) THEN 'represented' WHEN e < " + std::to_string(t) +
      " THEN 'below_threshold' ELSE 'create' END k FROM ext), "
      "final AS (SELECT serial, x FROM listed UNION SELECT '', x FROM kind WHERE k = 'create') ";
  DeviceLogMiningPreview p;
  p.minimum_external_detection_count = t;
  // The order of the CASE matters: R2 has no stored row of its own, so it would read as a create
  // if the merge were not tested first. The coalesce gives a receiver without self transmissions a
  // 0 that stoull can parse.
  for (const auto& row : text_rows(db, with +
           "SELECT k.r, string_agg(c.x, ',' ORDER BY c.x), (SELECT coalesce(sum(n), 0) FROM selfc WHERE selfc.r = k.r), "
           "CASE WHEN k.r IN (SELECT r FROM absorbed) THEN 'merge' WHEN k.r NOT IN (SELECT serial FROM doc) THEN 'create' "
           "WHEN EXISTS (SELECT 1 FROM owned o WHERE o.r = k.r AND NOT EXISTS (SELECT 1 FROM doc WHERE serial = k.r AND "
           "tid = o.x)) THEN 'update' ELSE 'already_represented' END "
           "FROM known k LEFT JOIN claims c USING (r) GROUP BY k.r ORDER BY k.r")) {
    const auto c = split(row);
    p.receiver_devices.push_back({c[0], list(c[1]), std::stoull(c[2]), action(c[3])});
  }
  // max(serial) prefers a known serial to the empty one, which sorts lowest, so the serial is
  // empty only when no known device lists the ID.
  for (const auto& row : text_rows(db, with + "SELECT x, e, dr, k, (SELECT coalesce(max(serial), '') FROM listed "
                                             "WHERE listed.x = kind.x) FROM kind ORDER BY x")) {
    const auto c = split(row);
    if (c[3] == "represented") {
      p.represented_transmitters.push_back({c[0], c[4], std::stoull(c[1]), std::stoull(c[2])});
    } else {
      // Both lists share one row type, and the kind text doubles as the action's name.
      auto& into = c[3] == "create" ? p.anonymous_transmitters : p.below_threshold_transmitters;
      into.push_back({c[0], std::stoull(c[1]), std::stoull(c[2]), action(c[3])});
    }
  }
  // An ID appears here if it was claimed or heard, so Q7, which is only stored, gets no row. The
  // last column comes from final, which includes the anonymous devices about to be created: at
  // threshold 0, X2 shows one empty serial, and at 2, where it falls below, none.
  for (const auto& row : text_rows(db, with +
           "SELECT x, coalesce(any_value(e), 0), (SELECT coalesce(sum(n), 0) FROM selfc WHERE selfc.x = ids.x), "
           "coalesce(any_value(dr), 0), (SELECT string_agg(DISTINCT r, ',' ORDER BY r) FROM claims WHERE claims.x = ids.x), "
           "(SELECT string_agg(CASE serial WHEN '' THEN '~' ELSE serial END, ',' ORDER BY serial) FROM final "
           "WHERE final.x = ids.x) "
           "FROM (SELECT x FROM claims UNION SELECT x FROM ext) ids LEFT JOIN ext USING (x) GROUP BY x ORDER BY x")) {
    const auto c = split(row);
    p.evidence.push_back({c[0], std::stoull(c[1]), std::stoull(c[2]), std::stoull(c[3]), list(c[4]), list(c[5])});
  }
  // Counting rows counts claimants, because claims holds each pair once. In these records only T3
  // qualifies, with R3 and R4.
  for (const auto& row : text_rows(db, with + "SELECT x, string_agg(r, ', ' ORDER BY r) FROM claims GROUP BY x "
                                             "HAVING count(*) > 1 ORDER BY x")) {
    const auto c = split(row);
    p.conflicts.push_back({"receiver_transmitter_claim_conflict",
                           "Receiver transmitter ID " + c[0] + " is claimed by multiple receiver serial numbers: " + c[1] + ".",
                           std::nullopt, c[0]});
  }
  DeviceLogMiningSummary& s = p.summary;
  s.known_receiver_count = p.receiver_devices.size();
  for (const auto& r : p.receiver_devices) {
    s.receiver_device_create_count += r.action == A::create;
    // A merge counts as an update, in line with the summary under test.
    s.receiver_device_update_count += r.action == A::update || r.action == A::merge;
    s.receiver_device_unchanged_count += r.action == A::already_represented;
  }
  s.anonymous_device_create_count = p.anonymous_transmitters.size();
  s.below_threshold_transmitter_count = p.below_threshold_transmitters.size();
  s.represented_transmitter_count = p.represented_transmitters.size();
  s.conflict_count = p.conflicts.size();
  return p;
}

TEST(DevicesFromLogsPreview, EqualsTheOracleForEachThresholdAndRollup) {
  const auto db = testing::small_logs();
  const ExpandedMetadataFile document = stored_document();
  load_document(db, document);
  // The changes run in this order on one database and are not undone. Adding 4 lifts X2 from one
  // detection to five, enough to pass each threshold, so using the altered counts would visibly
  // change the plan.
  const std::vector<std::pair<const char*, std::string>> rollups = {
      {"agreeing roll-up", ""},
      {"altered roll-up",
       "UPDATE _det_hour_receiver_transmitter_rollup SET detection_count = detection_count + 4 WHERE transmitter_full_id = 'X2'"},
      {"dropped roll-up", "DROP TABLE _det_hour_receiver_transmitter_rollup"},
  };
  std::map<std::uint64_t, DeviceLogMiningPreview> expected;
  // Computed once, before any change to the roll-up, so the same previews serve all three states.
  for (std::uint64_t threshold : {0u, 2u, 5u}) expected[threshold] = oracle(db, threshold);
  for (const auto& [name, change] : rollups) {
    if (!change.empty()) exec(db, {change});
    for (const auto& [threshold, preview] : expected) {
      SCOPED_TRACE(std::string(name) + ", threshold " + std::to_string(threshold));
      auto plan = find_devices_from_logs(document, db, threshold);
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
      EXPECT_EQ(plan->preview, preview);
    }
  }

  // What the oracle itself says, so a fault shared by both cannot hide everything.
  const auto& low = expected.at(0);
  std::vector<std::pair<std::string, A>> actions;
  for (const auto& r : low.receiver_devices) actions.emplace_back(r.serial_number, r.action);
  // R3 is created even though its only claim, T3, is contested; R1 is unchanged because its T1 is
  // already stored.
  EXPECT_EQ(actions, (std::vector<std::pair<std::string, A>>{{"R0", A::create}, {"R1", A::already_represented},
                                                             {"R2", A::merge}, {"R3", A::create}, {"R4", A::create}}));
  auto ids = [](const std::vector<DeviceLogMiningTransmitter>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.transmitter_id);
    return out;
  };
  EXPECT_EQ(ids(low.anonymous_transmitters), (std::vector<std::string>{"X1", "X2", "Y5"}));
  EXPECT_EQ(ids(expected.at(2).below_threshold_transmitters), (std::vector<std::string>{"X2"}));
  // Y5 is absent because its five detections just reach the threshold. Four fall in one hour and
  // one in the next, so a roll-up answer must add up the hours.
  EXPECT_EQ(ids(expected.at(5).below_threshold_transmitters), (std::vector<std::string>{"X1", "X2"}));
  // The three owners differ in kind: T2 belongs to R2 through the merge, V3 to the stored K, which
  // is not a known receiver, and W1 to an anonymous device.
  EXPECT_EQ(low.represented_transmitters,
            (std::vector<DeviceLogMiningRepresentedTransmitter>{{"T2", "R2", 1, 1}, {"V3", "K", 1, 1}, {"W1", "", 1, 1}}));
  EXPECT_EQ(low.conflicts.size(), 1u);
  // In order: five receivers, three created, one merged, one unchanged, three anonymous devices to
  // create, none below the threshold, three represented and the conflict over T3.
  EXPECT_EQ(low.summary, (DeviceLogMiningSummary{5, 3, 1, 1, 3, 0, 3, 1}));
}

}  // namespace
}  // namespace corv::metadata_log_devices
