#pragma once

// Devices found in the receiver logs: the evidence of the records database (receivers, the
// transmitters they claim as their own, transmitters heard by others) and the plan that proposes
// device records from it, with a preview of every decision and every conflict.
//
// Texts are trimmed of Unicode white space and compared byte by byte; orders are ascending byte
// order; counts add with saturation. The plan never fails: disagreements become conflicts.
//
// Threads: `find_devices_from_logs` runs on the caller's thread, holding one read lease of the
// records database from its first statement to its last and never during the plan.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/json/codec.h"
#include "core/records_db/records_db.h"

namespace corv::metadata_log_devices {

// ---- Evidence ----

struct ReceiverLogObservation {
  std::map<std::string, std::uint64_t> claimed_transmitter_counts;  // self transmissions + configuration rows
  std::map<std::string, std::uint64_t> self_transmission_counts;
  bool operator==(const ReceiverLogObservation&) const = default;
};

struct TransmitterLogObservation {
  std::uint64_t external_detection_count = 0;
  std::uint64_t receiver_transmission_count = 0;
  std::set<std::string> receiving_receivers;
  std::set<std::string> claiming_receivers;

  // Receiving receivers whose serial does not begin with "#".
  std::uint64_t distinct_receiving_receiver_count() const;
  bool operator==(const TransmitterLogObservation&) const = default;
};

struct DeviceLogObservations {
  std::set<std::string> known_receivers;
  std::map<std::string, ReceiverLogObservation> receivers;
  std::map<std::string, TransmitterLogObservation> transmitters;

  void add_known_receiver(const std::string& receiver);
  // A count below 1 adds 1.
  void add_self_transmission(const std::string& receiver, const std::string& transmitter, std::int64_t count);
  void add_configured_transmitter(const std::string& receiver, const std::string& transmitter, std::int64_t count);
  // A count below 0 adds 0.
  void add_external_detections(const std::string& transmitter, std::int64_t count);
  void add_receiving_receiver(const std::string& transmitter, const std::string& receiver);
  bool operator==(const DeviceLogObservations&) const = default;
};

// ---- Preview ----

enum class DeviceLogMiningAction { create, update, merge, already_represented, below_threshold, conflict };
std::string_view to_value(DeviceLogMiningAction action);

struct DeviceLogMiningSummary {
  std::uint64_t known_receiver_count = 0;
  std::uint64_t receiver_device_create_count = 0;
  std::uint64_t receiver_device_update_count = 0;
  std::uint64_t receiver_device_unchanged_count = 0;
  std::uint64_t anonymous_device_create_count = 0;
  std::uint64_t below_threshold_transmitter_count = 0;
  std::uint64_t represented_transmitter_count = 0;
  std::uint64_t conflict_count = 0;
  bool operator==(const DeviceLogMiningSummary&) const = default;
};

struct DeviceLogMiningReceiverDevice {
  std::string serial_number;
  std::vector<std::string> transmitter_ids;
  std::uint64_t receiver_transmission_count = 0;
  DeviceLogMiningAction action = DeviceLogMiningAction::already_represented;
  bool operator==(const DeviceLogMiningReceiverDevice&) const = default;
};

struct DeviceLogMiningTransmitter {
  std::string transmitter_id;
  std::uint64_t external_detection_count = 0;
  std::uint64_t distinct_receiving_receiver_count = 0;
  DeviceLogMiningAction action = DeviceLogMiningAction::create;
  bool operator==(const DeviceLogMiningTransmitter&) const = default;
};

struct DeviceLogMiningRepresentedTransmitter {
  std::string transmitter_id;
  std::string serial_number;  // "" when only anonymous devices list it
  std::uint64_t external_detection_count = 0;
  std::uint64_t distinct_receiving_receiver_count = 0;
  bool operator==(const DeviceLogMiningRepresentedTransmitter&) const = default;
};

struct DeviceLogMiningEvidence {
  std::string transmitter_id;
  std::uint64_t external_detection_count = 0;
  std::uint64_t receiver_transmission_count = 0;
  std::uint64_t distinct_receiving_receiver_count = 0;
  std::vector<std::string> receiver_serials;
  std::vector<std::string> represented_serial_numbers;  // "" stands for anonymous devices
  bool operator==(const DeviceLogMiningEvidence&) const = default;
};

struct DeviceLogMiningConflict {
  std::string code;
  std::string message;
  std::optional<std::string> serial_number;
  std::optional<std::string> transmitter_id;
  bool operator==(const DeviceLogMiningConflict&) const = default;
};

struct DeviceLogMiningPreview {
  std::uint64_t minimum_external_detection_count = 0;
  DeviceLogMiningSummary summary;
  std::vector<DeviceLogMiningReceiverDevice> receiver_devices;
  std::vector<DeviceLogMiningTransmitter> anonymous_transmitters;
  std::vector<DeviceLogMiningTransmitter> below_threshold_transmitters;
  std::vector<DeviceLogMiningRepresentedTransmitter> represented_transmitters;
  std::vector<DeviceLogMiningEvidence> evidence;
  std::vector<DeviceLogMiningConflict> conflicts;
  bool operator==(const DeviceLogMiningPreview&) const = default;
};

struct MetadataFindDevicesFromLogsResult {
  expanded_metadata::ExpandedMetadataFile metadata;
  std::vector<expanded_metadata::MetadataSourceIssue> source_issues;
  DeviceLogMiningPreview preview;
  std::optional<std::string> revision;  // the stored file's, when the caller asks for it
};

struct DeviceLogMiningPlan {
  DeviceLogMiningPreview preview;
  expanded_metadata::ExpandedMetadataFile metadata;  // the proposal
};

// ---- Operations ----

// Trimmed transmitter id -> positions (device order) of the devices listing it; blank ids left out.
std::unordered_map<std::string, std::vector<std::size_t>> devices_by_transmitter_id(
    const std::vector<expanded_metadata::DeviceMetadata>& devices);

// Proposes devices from the evidence; `metadata` is the plan's own copy and comes back changed.
DeviceLogMiningPlan plan_devices_from_logs(const DeviceLogObservations& observations,
                                           expanded_metadata::ExpandedMetadataFile metadata,
                                           std::uint64_t min_external_detection_count);

struct MiningError {
  std::string message;  // always an internal failure of the search
};

// One distinct detection per row: receiver_serial, device_time, transmitter_full_id,
// is_self_transmission.
std::string raw_detection_sql();
// The union of the CFG_TRANSMITTER transmitter columns (receiver_serial, transmitter_id).
std::string configured_transmitter_sql();

// Whether the hourly roll-up exists and agrees exactly with the raw detections. Failures: the
// presence test's "duckdb inspect DET hourly rollup: E", the comparison's
// "metadata_find_devices_from_logs duckdb: E".
std::expected<bool, MiningError> hourly_rollup_matches_raw(duckdb::Connection& connection);

// Told each statement of the search (its label) and its wall time in seconds, query to last row.
using StatementTimer = std::function<void(std::string_view statement, double seconds)>;

// The evidence of the records database, read on one lease labelled
// "metadata_find_devices_from_logs". `force_raw` skips the roll-up; `timer` hears of each statement
// (benchmarks compare the paths statement by statement).
std::expected<DeviceLogObservations, MiningError> gather_observations(const records_db::RecordsDb& records_db,
                                                                      bool force_raw = false,
                                                                      const StatementTimer& timer = {});

// The evidence, then the plan over a copy of `metadata`.
std::expected<DeviceLogMiningPlan, MiningError> find_devices_from_logs(
    const expanded_metadata::ExpandedMetadataFile& metadata, const records_db::RecordsDb& records_db,
    std::uint64_t min_external_detection_count);

}  // namespace corv::metadata_log_devices

// ---- JSON descriptions (answers only) ----

namespace corv::json {

template <>
struct Enum<metadata_log_devices::DeviceLogMiningAction> {
  using A = metadata_log_devices::DeviceLogMiningAction;
  static constexpr std::array variants = {variant("create", A::create),
                                          variant("update", A::update),
                                          variant("merge", A::merge),
                                          variant("already_represented", A::already_represented),
                                          variant("below_threshold", A::below_threshold),
                                          variant("conflict", A::conflict)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningSummary> {
  using T = metadata_log_devices::DeviceLogMiningSummary;
  static constexpr std::string_view name = "DeviceLogMiningSummary";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("known_receiver_count", &T::known_receiver_count),
                                            field("receiver_device_create_count", &T::receiver_device_create_count),
                                            field("receiver_device_update_count", &T::receiver_device_update_count),
                                            field("receiver_device_unchanged_count", &T::receiver_device_unchanged_count),
                                            field("anonymous_device_create_count", &T::anonymous_device_create_count),
                                            field("below_threshold_transmitter_count", &T::below_threshold_transmitter_count),
                                            field("represented_transmitter_count", &T::represented_transmitter_count),
                                            field("conflict_count", &T::conflict_count)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningReceiverDevice> {
  using T = metadata_log_devices::DeviceLogMiningReceiverDevice;
  static constexpr std::string_view name = "DeviceLogMiningReceiverDevice";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("serial_number", &T::serial_number),
                                            field("transmitter_ids", &T::transmitter_ids),
                                            field("receiver_transmission_count", &T::receiver_transmission_count),
                                            field("action", &T::action)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningTransmitter> {
  using T = metadata_log_devices::DeviceLogMiningTransmitter;
  static constexpr std::string_view name = "DeviceLogMiningTransmitter";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("transmitter_id", &T::transmitter_id),
                 field("external_detection_count", &T::external_detection_count),
                 field("distinct_receiving_receiver_count", &T::distinct_receiving_receiver_count),
                 field("action", &T::action)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningRepresentedTransmitter> {
  using T = metadata_log_devices::DeviceLogMiningRepresentedTransmitter;
  static constexpr std::string_view name = "DeviceLogMiningRepresentedTransmitter";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("transmitter_id", &T::transmitter_id), field("serial_number", &T::serial_number),
                 field("external_detection_count", &T::external_detection_count),
                 field("distinct_receiving_receiver_count", &T::distinct_receiving_receiver_count)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningEvidence> {
  using T = metadata_log_devices::DeviceLogMiningEvidence;
  static constexpr std::string_view name = "DeviceLogMiningEvidence";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("transmitter_id", &T::transmitter_id),
                 field("external_detection_count", &T::external_detection_count),
                 field("receiver_transmission_count", &T::receiver_transmission_count),
                 field("distinct_receiving_receiver_count", &T::distinct_receiving_receiver_count),
                 field("receiver_serials", &T::receiver_serials),
                 field("represented_serial_numbers", &T::represented_serial_numbers)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningConflict> {
  using T = metadata_log_devices::DeviceLogMiningConflict;
  static constexpr std::string_view name = "DeviceLogMiningConflict";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message),
                                            field("serial_number", &T::serial_number),
                                            field("transmitter_id", &T::transmitter_id)};
};

template <>
struct Record<metadata_log_devices::DeviceLogMiningPreview> {
  using T = metadata_log_devices::DeviceLogMiningPreview;
  static constexpr std::string_view name = "DeviceLogMiningPreview";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("minimum_external_detection_count", &T::minimum_external_detection_count),
                 field("summary", &T::summary),
                 field("receiver_devices", &T::receiver_devices),
                 field("anonymous_transmitters", &T::anonymous_transmitters),
                 field("below_threshold_transmitters", &T::below_threshold_transmitters),
                 field("represented_transmitters", &T::represented_transmitters),
                 field("evidence", &T::evidence),
                 field("conflicts", &T::conflicts)};
};

template <>
struct Record<metadata_log_devices::MetadataFindDevicesFromLogsResult> {
  using T = metadata_log_devices::MetadataFindDevicesFromLogsResult;
  static constexpr std::string_view name = "MetadataFindDevicesFromLogsResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("metadata", &T::metadata),
                                            field("source_issues", &T::source_issues),
                                            field("preview", &T::preview),
                                            field("revision", &T::revision, omit_when_absent)};
};

}  // namespace corv::json
