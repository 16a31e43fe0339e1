// The plan: receiver devices with their built-in transmitters, absorbed anonymous devices, new
// anonymous devices for transmitters heard often enough, and the preview of it all.

#include <algorithm>

#include "core/metadata_log_devices/metadata_log_devices.h"
#include "fcsv/cell_text.h"

namespace corv::metadata_log_devices {

using expanded_metadata::DeviceMetadata;
using expanded_metadata::DeviceTransmitterId;
using expanded_metadata::ExpandedMetadataFile;

namespace {

using expanded_metadata::collect_descriptive_values;
using expanded_metadata::is_anonymous;
using expanded_metadata::join_texts;
using expanded_metadata::lists_transmitter_id;
using fcsv::trim_white_space;

// The braces fill the struct by position, so the arguments must keep the order of its fields; a
// caller passes nullopt for whichever of serial and transmitter the conflict doesn't concern.
DeviceLogMiningConflict conflict(std::string code, std::string message, std::optional<std::string> serial,
                                 std::optional<std::string> transmitter) {
  return {std::move(code), std::move(message), std::move(serial), std::move(transmitter)};
}

// Whether a known device whose serial is not `receiver` lists `id`; its position when one does.
std::optional<std::size_t> other_known_listing(const std::vector<DeviceMetadata>& devices, std::string_view receiver,
                                               std::string_view id) {
  // Devices with a blank serial are passed over here, because an anonymous device that lists the
  // id may be absorbed and is no rival owner. The first match in device order is returned.
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::string_view serial = trim_white_space(devices[i].serial_number);
    if (!serial.empty() && serial != receiver && lists_transmitter_id(devices[i], id)) return i;
  }
  return std::nullopt;
}

// Works in place on the caller's device list and preview. Ownership is settled first, then each
// known receiver updates its device and records an action, and only then are the remaining
// transmitters judged against the changed list. The preview rows and evidence read the finished
// state, and the summary counts them last. Positions in the device list go stale whenever a device
// is absorbed.
struct Planner {
  const DeviceLogObservations& observations;
  std::vector<DeviceMetadata>& devices;
  DeviceLogMiningPreview& preview;
  std::unordered_map<std::string, std::string> owners;
  std::map<std::string, DeviceLogMiningAction> actions;

  // Turns receiver -> ids into id -> receivers. If A claims T1 and T2 while B claims T2, T1 gets
  // the owner A, and T2 gets a conflict and no owner, so neither receiver's device takes T2 on the
  // strength of its claim.
  void claims_and_owners() {
    std::map<std::string, std::set<std::string>> claims;
    for (const auto& [receiver, observation] : observations.receivers) {
      for (const auto& [id, count] : observation.claimed_transmitter_counts) claims[id].insert(receiver);
    }
    for (const auto& [id, receivers] : claims) {
      if (receivers.size() == 1) {
        owners[id] = *receivers.begin();
      } else {
        preview.conflicts.push_back(conflict(
            "receiver_transmitter_claim_conflict",
            "Receiver transmitter ID " + id + " is claimed by multiple receiver serial numbers: " + join_texts(receivers) + ".",
            std::nullopt, id));
      }
    }
  }

  // Only the stored serial is trimmed, so `receiver` must arrive trimmed. The first match wins;
  // `receiver()` has already turned away serials with two or more devices.
  std::optional<std::size_t> device_of(std::string_view receiver) const {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (trim_white_space(devices[i].serial_number) == receiver) return i;
    }
    return std::nullopt;
  }

  // The absorption conflicts of taking `id` into `receiver`'s device.
  std::vector<DeviceLogMiningConflict> absorption_conflicts(const std::string& receiver, const std::string& id) const {
    // Nothing is changed here: all the anonymous devices listing `id` are examined before any is
    // folded, so a refusal leaves the device list as it was.
    std::vector<DeviceLogMiningConflict> found;
    std::set<std::string> models, notes;
    // Starting from the receiver's own values lets a disagreement between its device and an
    // anonymous one show up, not just one between two anonymous devices.
    if (auto own = device_of(receiver)) collect_descriptive_values(devices[*own], models, notes);
    for (const auto& d : devices) {
      if (!is_anonymous(d) || !lists_transmitter_id(d, id)) continue;
      // Absorbing a device brings in its other ids as well, so each of them must be free of a
      // different known serial, not just `id`.
      for (const auto& t : d.transmitter_ids) {
        const std::string other(trim_white_space(t.transmitter_id));
        if (!other.empty() && other_known_listing(devices, receiver, other)) {
          found.push_back(conflict("absorbed_transmitter_known_serial_conflict",
                                   "Anonymous Device for receiver transmitter ID " + id + " also contains transmitter ID " +
                                       other + ", which is already assigned to a different known serial number.",
                                   receiver, other));
        }
      }
      collect_descriptive_values(d, models, notes);
    }
    // The sets collapse equal texts, so two devices with the same model leave one value and pass,
    // while two different models leave two and give a conflict.
    for (const auto& [label, values] : {std::pair{"Device Model", &models}, std::pair{"Notes", &notes}}) {
      if (values->size() >= 2) {
        found.push_back(conflict("absorbed_device_field_conflict",
                                 "Anonymous Device for receiver transmitter ID " + id + " has conflicting " + label +
                                     " values: " + join_texts(*values) + ".",
                                 receiver, id));
      }
    }
    return found;
  }

  // Removes every anonymous device listing `id` and folds it into the device at `target`; answers
  // how many were absorbed and the target's new position.
  std::pair<std::size_t, std::size_t> absorb(std::size_t target, const std::string& id) {
    std::vector<DeviceMetadata> kept;
    std::size_t absorbed = 0, new_target = 0;
    // Folding comes before any removal so that `target` stays a valid position throughout this
    // pass.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i != target && is_anonymous(devices[i]) && lists_transmitter_id(devices[i], id)) {
        expanded_metadata::fold_device_into(devices[target], devices[i]);
        ++absorbed;
      }
    }
    // The second pass repeats the same test to decide what to drop, so it relies on folding to
    // leave the serial and ids of the absorbed devices as they were.
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (i != target && is_anonymous(devices[i]) && lists_transmitter_id(devices[i], id)) continue;
      // The new position is the number of devices kept ahead of the target. With the target at 2
      // and only device 0 absorbed, one device has been kept by then, so it moves to 1.
      if (i == target) new_target = kept.size();
      kept.push_back(std::move(devices[i]));
    }
    devices = std::move(kept);
    return {absorbed, new_target};
  }

  // Brings one known receiver's device up to date, id by id. A conflict over one id skips that id
  // alone and doesn't alter the receiver's action; only a duplicated serial gives the action
  // `conflict`. Receivers run one after another, so each sees the devices as the earlier ones left
  // them.
  void receiver(const std::string& serial) {
    std::size_t matches = 0;
    for (const auto& d : devices) matches += trim_white_space(d.serial_number) == serial ? 1 : 0;
    if (matches >= 2) {
      preview.conflicts.push_back(conflict("duplicate_receiver_serial",
                                           "Receiver serial number " + serial + " already has multiple Device records.",
                                           serial, std::nullopt));
      actions[serial] = DeviceLogMiningAction::conflict;
      return;
    }
    // Taken before the loop, which may add the device itself; looking later would make a new
    // device seem to have existed.
    const bool existed = matches == 1;
    bool merged = false, changed = false;
    // `at` throws when the key is absent, so a known receiver needs an entry in `receivers`, even
    // an empty one.
    const ReceiverLogObservation& observation = observations.receivers.at(serial);
    for (const auto& [id, count] : observation.claimed_transmitter_counts) {
      auto owner = owners.find(id);
      // Skips ids claimed by several receivers, whose conflict `claims_and_owners` has already
      // recorded once.
      if (owner == owners.end() || owner->second != serial) continue;
      if (other_known_listing(devices, serial, id)) {
        preview.conflicts.push_back(conflict("transmitter_known_serial_conflict",
                                             "Receiver transmitter ID " + id +
                                                 " is already assigned to a different known serial number.",
                                             serial, id));
        continue;
      }
      auto found = absorption_conflicts(serial, id);
      if (!found.empty()) {
        preview.conflicts.insert(preview.conflicts.end(), found.begin(), found.end());
        continue;
      }
      // Looked up afresh for each id, since absorbing for the previous id may have moved the
      // device.
      auto own = device_of(serial);
      if (!own) {
        devices.push_back(DeviceMetadata{serial, std::nullopt, std::nullopt, {}});
        own = devices.size() - 1;
      }
      const auto [absorbed, position] = absorb(*own, id);
      bool appended = false;
      // `position` must be used from here on, not `own`, which may be out of date. The test keeps
      // an id the device already lists, or gained by folding, from being added twice.
      if (!lists_transmitter_id(devices[position], id)) {
        devices[position].transmitter_ids.push_back({id});
        appended = true;
      }
      merged = merged || absorbed > 0;
      changed = changed || appended || absorbed > 0 || !existed;
    }
    // A known receiver gets a device even when it claims nothing or all its ids were refused.
    if (!device_of(serial)) devices.push_back(DeviceMetadata{serial, std::nullopt, std::nullopt, {}});
    // Merging outranks creating: a receiver with no device before that absorbs an anonymous one is
    // reported as `merge`, not `create`.
    actions[serial] = merged     ? DeviceLogMiningAction::merge
                      : !existed ? DeviceLogMiningAction::create
                      : changed  ? DeviceLogMiningAction::update
                                 : DeviceLogMiningAction::already_represented;
  }

  // Sorts externally heard transmitters into represented, below threshold or new anonymous device.
  // Ids already listed by a device count as represented whatever their count; for the others, a
  // threshold of 3 leaves a count of 2 below and gives a count of 3 a device.
  void transmitters(std::uint64_t threshold) {
    // Built after the receiver pass so that ids taken there count as represented. Devices are only
    // appended below, so these positions stay valid, and each id is visited once, so the index
    // needn't learn of the new ones.
    const auto index = devices_by_transmitter_id(devices);
    for (const auto& [id, observation] : observations.transmitters) {
      // Transmitters without external detections appear in none of these lists, but `evidence()`
      // still reports them.
      if (observation.external_detection_count == 0) continue;
      const std::uint64_t e = observation.external_detection_count;
      const std::uint64_t d = observation.distinct_receiving_receiver_count();
      auto listing = index.find(id);
      if (listing != index.end()) {
        std::set<std::string> serials;
        std::optional<std::string> first_known;
        for (std::size_t i : listing->second) {
          const std::string serial(trim_white_space(devices[i].serial_number));
          // Anonymous listings don't compete with known ones: an id on one anonymous and one known
          // device is represented by the known serial, and only two different known serials
          // conflict.
          if (serial.empty()) continue;
          serials.insert(serial);
          if (!first_known) first_known = serial;
        }
        if (serials.size() >= 2) {
          preview.conflicts.push_back(conflict("transmitter_duplicate_known_owner",
                                               "Transmitter ID " + id + " is assigned to multiple known serial numbers: " +
                                                   join_texts(serials) + ".",
                                               std::nullopt, id));
          continue;
        }
        preview.represented_transmitters.push_back({id, first_known.value_or(""), e, d});
      } else if (e < threshold) {
        preview.below_threshold_transmitters.push_back({id, e, d, DeviceLogMiningAction::below_threshold});
      } else {
        devices.push_back(DeviceMetadata{"", std::nullopt, std::nullopt, {DeviceTransmitterId{id}}});
        preview.anonymous_transmitters.push_back({id, e, d, DeviceLogMiningAction::create});
      }
    }
  }

  // Lists every claimed id, including disputed or refused ones, so a row can show ids that its
  // device doesn't hold.
  void receiver_devices() {
    for (const auto& serial : observations.known_receivers) {
      DeviceLogMiningReceiverDevice row{serial, {}, 0, DeviceLogMiningAction::already_represented};
      if (auto found = observations.receivers.find(serial); found != observations.receivers.end()) {
        for (const auto& [id, count] : found->second.claimed_transmitter_counts) {
          row.transmitter_ids.push_back(id);
          if (auto self = found->second.self_transmission_counts.find(id); self != found->second.self_transmission_counts.end()) {
            // An unsigned sum that wraps comes out smaller than the starting value: UINT64_MAX - 1
            // plus 3 gives 1, so the total is held at UINT64_MAX instead.
            row.receiver_transmission_count = row.receiver_transmission_count + self->second < row.receiver_transmission_count
                                                  ? UINT64_MAX
                                                  : row.receiver_transmission_count + self->second;
          }
        }
      }
      if (auto action = actions.find(serial); action != actions.end()) row.action = action->second;
      preview.receiver_devices.push_back(std::move(row));
    }
  }

  void evidence() {
    // Indexed again because `transmitters()` has added devices: an id that just received an
    // anonymous device shows "" here, while one below the threshold has an empty list.
    const auto index = devices_by_transmitter_id(devices);
    for (const auto& [id, observation] : observations.transmitters) {
      DeviceLogMiningEvidence row{id,
                                  observation.external_detection_count,
                                  observation.receiver_transmission_count,
                                  observation.distinct_receiving_receiver_count(),
                                  {observation.claiming_receivers.begin(), observation.claiming_receivers.end()},
                                  {}};
      if (auto listing = index.find(id); listing != index.end()) {
        std::set<std::string> serials;
        for (std::size_t i : listing->second) serials.insert(std::string(trim_white_space(devices[i].serial_number)));
        row.represented_serial_numbers.assign(serials.begin(), serials.end());
      }
      preview.evidence.push_back(std::move(row));
    }
  }

  // Must run after the lists are filled. Merges count as updates, and receivers whose action is
  // `conflict` fall in none of the three device counts, so those may add up to less than the known
  // receivers.
  void summary() {
    DeviceLogMiningSummary& s = preview.summary;
    s.known_receiver_count = observations.known_receivers.size();
    for (const auto& row : preview.receiver_devices) {
      if (row.action == DeviceLogMiningAction::create) ++s.receiver_device_create_count;
      if (row.action == DeviceLogMiningAction::update || row.action == DeviceLogMiningAction::merge) {
        ++s.receiver_device_update_count;
      }
      if (row.action == DeviceLogMiningAction::already_represented) ++s.receiver_device_unchanged_count;
    }
    s.anonymous_device_create_count = preview.anonymous_transmitters.size();
    s.below_threshold_transmitter_count = preview.below_threshold_transmitters.size();
    s.represented_transmitter_count = preview.represented_transmitters.size();
    s.conflict_count = preview.conflicts.size();
  }
};

}  // namespace

std::string_view to_value(DeviceLogMiningAction action) {
  // Indexed by the enumerator's value, so the texts must stay in the order of the enum's
  // declaration.
  static constexpr std::string_view texts[] = {"create", "update", "merge", "already_represented", "below_threshold",
                                               "conflict"};
  return texts[static_cast<std::size_t>(action)];
}

std::uint64_t TransmitterLogObservation::distinct_receiving_receiver_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(receiving_receivers.begin(), receiving_receivers.end(), [](const std::string& r) { return !r.starts_with('#'); }));
}

// A device that lists the same id twice has its position entered twice. The positions hold only
// until a device is removed or moved.
std::unordered_map<std::string, std::vector<std::size_t>> devices_by_transmitter_id(const std::vector<DeviceMetadata>& devices) {
  std::unordered_map<std::string, std::vector<std::size_t>> index;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    for (const auto& t : devices[i].transmitter_ids) {
      const std::string_view id = trim_white_space(t.transmitter_id);
      if (!id.empty()) index[std::string(id)].push_back(i);
    }
  }
  return index;
}

DeviceLogMiningPlan plan_devices_from_logs(const DeviceLogObservations& observations, ExpandedMetadataFile metadata,
                                           std::uint64_t min_external_detection_count) {
  DeviceLogMiningPlan plan;
  // A minimum of 0 is raised to 1, and the preview reports the raised value.
  const std::uint64_t threshold = std::max<std::uint64_t>(min_external_detection_count, 1);
  plan.preview.minimum_external_detection_count = threshold;
  // The planner keeps references to `metadata.devices` and to the preview, so `metadata` may be
  // moved into the plan only after the last step.
  Planner planner{observations, metadata.devices, plan.preview, {}, {}};
  planner.claims_and_owners();
  for (const auto& serial : observations.known_receivers) planner.receiver(serial);
  planner.transmitters(threshold);
  planner.receiver_devices();
  planner.evidence();
  planner.summary();
  plan.metadata = std::move(metadata);
  return plan;
}

}  // namespace corv::metadata_log_devices
