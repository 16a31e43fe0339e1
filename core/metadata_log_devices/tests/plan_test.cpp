// The plan over evidence written by hand: actions, absorption, thresholds and each conflict code.

#include <gtest/gtest.h>

#include "core/json/codec.h"
#include "core/json/write.h"
#include "core/metadata_log_devices/metadata_log_devices.h"

namespace corv::metadata_log_devices {
namespace {

using expanded_metadata::DeviceMetadata;
using expanded_metadata::ExpandedMetadataFile;
using Opt = std::optional<std::string>;
using A = DeviceLogMiningAction;

// The notes come last here so that they can be omitted, although they stand before the transmitter
// IDs in DeviceMetadata.
DeviceMetadata device(std::string serial, Opt model, std::vector<std::string> ids, Opt notes = std::nullopt) {
  DeviceMetadata d{std::move(serial), std::move(model), std::move(notes), {}};
  for (auto& id : ids) d.transmitter_ids.push_back({std::move(id)});
  return d;
}

ExpandedMetadataFile with_devices(std::vector<DeviceMetadata> devices) {
  ExpandedMetadataFile f;
  f.devices = std::move(devices);
  return f;
}

// Keeps the plan's order and any repeats, so a comparison checks how many conflicts there are as
// well as which.
std::vector<std::string> codes(const DeviceLogMiningPreview& p) {
  std::vector<std::string> out;
  for (const auto& c : p.conflicts) out.push_back(c.code);
  return out;
}

TEST(DevicesFromLogsPlan, EmptyEvidence) {
  // A threshold of 0 is raised to 1, and without evidence the stored devices must come back
  // unchanged, including a device no record mentions.
  auto plan = plan_devices_from_logs({}, with_devices({device("A", "V13", {"T"})}), 0);
  EXPECT_EQ(plan.preview.minimum_external_detection_count, 1u);
  EXPECT_EQ(plan.preview.summary, DeviceLogMiningSummary{});
  EXPECT_EQ(plan.metadata, with_devices({device("A", "V13", {"T"})}));
}

TEST(DevicesFromLogsPlan, ReceiversAndAbsorption) {
  // Each receiver here stands for one outcome: R0 has no device, R1 needs no change, R2 takes over
  // an anonymous device, R3 gains an ID, and R4 and R5 contest one.
  DeviceLogObservations o;
  o.add_known_receiver("R0");                       // only in the project files
  o.add_self_transmission("R1", "T1", 4);           // R1 has a device already listing T1
  o.add_self_transmission("R2", "T2", 1);           // an anonymous device lists T2 and Y
  o.add_configured_transmitter("R3", "T3", 1);      // R3's device gains T3
  o.add_configured_transmitter("R4", "TC", 1);      // claimed by two receivers
  o.add_configured_transmitter("R5", "TC", 1);
  auto plan = plan_devices_from_logs(
      o, with_devices({device("R1", std::nullopt, {"T1"}), device("", "V9", {"T2", "Y"}, "n"), device("R3", "V13", {})}), 2);
  const auto& p = plan.preview;
  std::vector<std::pair<std::string, A>> actions;
  for (const auto& r : p.receiver_devices) actions.emplace_back(r.serial_number, r.action);
  // The rows come in serial order. R2 is a merge rather than a create because the anonymous device
  // listing T2 becomes its device. R4 and R5 are still created, as the contested claim blocks only
  // the assignment of TC, not the receivers themselves.
  EXPECT_EQ(actions, (std::vector<std::pair<std::string, A>>{{"R0", A::create}, {"R1", A::already_represented},
                                                             {"R2", A::merge}, {"R3", A::update}, {"R4", A::create},
                                                             {"R5", A::create}}));
  // Index 1 is R1, after R0; the count holds its four self transmissions.
  EXPECT_EQ(p.receiver_devices[1].receiver_transmission_count, 4u);
  EXPECT_EQ(codes(p), std::vector<std::string>{"receiver_transmitter_claim_conflict"});
  EXPECT_EQ(p.conflicts[0].message, "Receiver transmitter ID TC is claimed by multiple receiver serial numbers: R4, R5.");
  // Stored devices that survive keep their place, so R1 and R3 come first. The absorbed anonymous
  // device leaves its old place and returns under R2 with its model, notes and extra ID Y intact.
  // New and merged devices follow in serial order, and neither R4 nor R5 receives TC.
  EXPECT_EQ(plan.metadata.devices,
            (std::vector<DeviceMetadata>{device("R1", std::nullopt, {"T1"}), device("R3", "V13", {"T3"}),
                                         device("R0", std::nullopt, {}), device("R2", "V9", {"T2", "Y"}, "n"),
                                         device("R4", std::nullopt, {}), device("R5", std::nullopt, {})}));
  // In field order: six known receivers, three created (R0, R4, R5), two updated (R3, and R2, as a
  // merge counts as an update), one unchanged (R1), no created, below-threshold or represented
  // transmitters because nothing was heard externally, and one conflict.
  EXPECT_EQ(p.summary, (DeviceLogMiningSummary{6, 3, 2, 1, 0, 0, 0, 1}));
}

TEST(DevicesFromLogsPlan, TransmittersAndThresholds) {
  DeviceLogObservations o;
  o.add_external_detections("H4", 4);
  o.add_external_detections("H5", 5);
  o.add_external_detections("AN", 1);  // listed by an anonymous device only
  // "#12" is recorded as a receiver but not counted as a distinct one, so H5 ends with a count of
  // 1.
  o.add_receiving_receiver("H5", "#12");
  o.add_receiving_receiver("H5", "12");
  const auto metadata = with_devices({device("", std::nullopt, {"AN"})});
  // The threshold is inclusive. At 5, H5 with five detections is created while H4 with four falls
  // below; at 0, which acts as 1, and at 2, both are created.
  for (std::uint64_t threshold : {0u, 2u, 5u}) {
    SCOPED_TRACE(threshold);
    auto plan = plan_devices_from_logs(o, metadata, threshold);
    const auto& p = plan.preview;
    EXPECT_EQ(p.minimum_external_detection_count, std::max<std::uint64_t>(threshold, 1));
    std::vector<std::string> created, below;
    for (const auto& t : p.anonymous_transmitters) created.push_back(t.transmitter_id);
    for (const auto& t : p.below_threshold_transmitters) below.push_back(t.transmitter_id);
    const std::vector<std::string> want_created = threshold == 5 ? std::vector<std::string>{"H5"} : std::vector<std::string>{"H4", "H5"};
    const std::vector<std::string> want_below = threshold == 5 ? std::vector<std::string>{"H4"} : std::vector<std::string>{};
    EXPECT_EQ(created, want_created);
    EXPECT_EQ(below, want_below);
    ASSERT_EQ(p.represented_transmitters.size(), 1u);
    // A stored listing takes precedence over the threshold: AN has a single detection, yet it
    // stays represented at 2 and 5 instead of falling below. The empty serial means its device is
    // anonymous, and the last 0 that no receiver was recorded for it.
    EXPECT_EQ(p.represented_transmitters[0], (DeviceLogMiningRepresentedTransmitter{"AN", "", 1, 0}));
    // H5 is last in every round, either after H4 or as the only row, so back() finds it for each
    // threshold.
    EXPECT_EQ(p.anonymous_transmitters.back(), (DeviceLogMiningTransmitter{"H5", 5, 1, A::create}));
    // AN sorts first in the evidence. One empty string means that an anonymous device lists the
    // ID; an empty vector would mean that no device does.
    EXPECT_EQ(p.evidence[0].represented_serial_numbers, std::vector<std::string>{""});
  }
}

TEST(DevicesFromLogsPlan, EachConflictCode) {
  // A case fills fresh observations through its function, plans them against its stored devices,
  // and names the one conflict that must result, including which of serial and transmitter ID are
  // set.
  struct Case {
    const char* name;
    std::function<void(DeviceLogObservations&)> evidence;
    std::vector<DeviceMetadata> devices;
    DeviceLogMiningConflict conflict;
  };
  // Details worth keeping: " R" and "R" count as the same serial after trimming; the absorbed
  // known serial case reports X, the ID that S already owns, rather than the claimed T; and the
  // two owners are named as A1, B2 although B2 is stored first. Conflicts among several serials
  // leave the serial field null.
  const std::vector<Case> cases = {
      {"claim", [](auto& o) { o.add_self_transmission("A", "T", 1); o.add_self_transmission("B", "T", 1); }, {},
       {"receiver_transmitter_claim_conflict", "Receiver transmitter ID T is claimed by multiple receiver serial numbers: A, B.",
        std::nullopt, "T"}},
      {"duplicate serial", [](auto& o) { o.add_known_receiver("R"); }, {device("R", std::nullopt, {}), device(" R", std::nullopt, {})},
       {"duplicate_receiver_serial", "Receiver serial number R already has multiple Device records.", "R", std::nullopt}},
      {"known serial", [](auto& o) { o.add_self_transmission("R", "T", 1); }, {device("S", std::nullopt, {"T"})},
       {"transmitter_known_serial_conflict", "Receiver transmitter ID T is already assigned to a different known serial number.",
        "R", "T"}},
      {"absorbed known serial", [](auto& o) { o.add_self_transmission("R", "T", 1); },
       {device("", std::nullopt, {"T", "X"}), device("S", std::nullopt, {"X"})},
       {"absorbed_transmitter_known_serial_conflict",
        "Anonymous Device for receiver transmitter ID T also contains transmitter ID X, which is already assigned to a "
        "different known serial number.",
        "R", "X"}},
      {"absorbed fields", [](auto& o) { o.add_self_transmission("R", "T", 1); },
       {device("R", "V9", {}), device("", "V13", {"T"})},
       {"absorbed_device_field_conflict", "Anonymous Device for receiver transmitter ID T has conflicting Device Model values: V13, V9.",
        "R", "T"}},
      {"two owners", [](auto& o) { o.add_external_detections("T", 3); },
       {device("B2", std::nullopt, {"T"}), device("A1", std::nullopt, {"T"})},
       {"transmitter_duplicate_known_owner", "Transmitter ID T is assigned to multiple known serial numbers: A1, B2.",
        std::nullopt, "T"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceLogObservations o;
    c.evidence(o);
    auto plan = plan_devices_from_logs(o, with_devices(c.devices), 2);
    // Exactly one conflict is required, so a case that sets off a second code fails too; the
    // assertion also guards the index on the next line.
    ASSERT_EQ(plan.preview.conflicts.size(), 1u);
    EXPECT_EQ(plan.preview.conflicts[0], c.conflict);
  }
}

// The exact text pins the key order, empty lists written as [] and a missing optional written as
// null instead of being dropped. The conflict count stays 0 despite the one conflict, because the
// summary is written as stored and not recounted.
TEST(DevicesFromLogsPlan, PreviewJsonKeysAndNulls) {
  DeviceLogMiningPreview p;
  p.minimum_external_detection_count = 2;
  p.conflicts.push_back({"duplicate_receiver_serial", "m", "R", std::nullopt});
  auto text = json::compact_json(json::to_value(p).value());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"anonymous_transmitters\":[],\"below_threshold_transmitters\":[],\"conflicts\":[{\"code\":"
            "\"duplicate_receiver_serial\",\"message\":\"m\",\"serial_number\":\"R\",\"transmitter_id\":null}],"
            "\"evidence\":[],\"minimum_external_detection_count\":2,\"receiver_devices\":[],\"represented_transmitters\":"
            "[],\"summary\":{\"anonymous_device_create_count\":0,\"below_threshold_transmitter_count\":0,\"conflict_count\":0,"
            "\"known_receiver_count\":0,\"receiver_device_create_count\":0,\"receiver_device_unchanged_count\":0,"
            "\"receiver_device_update_count\":0,\"represented_transmitter_count\":0}}");
}

}  // namespace
}  // namespace corv::metadata_log_devices
