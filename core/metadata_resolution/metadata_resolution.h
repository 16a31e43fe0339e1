#pragma once

// The resolution index of the deployment metadata: the unambiguous, time-bounded extract that the
// records queries join detections against — which device carries each transmitter id, and which
// device was attached to which named station or animal when.
//
// Everything ambiguous, unparsable or inconsistent is left out without a message, so that every join
// finds at most one answer: devices with a blank or repeated (trimmed) serial, transmitter ids listed
// more than once anywhere, hosts whose name is blank or repeated within their list, deployments and
// attachments whose times do not read or run backwards, attachments reaching outside their
// deployment, a submitted time without its canonical value, and every attachment of a device whose
// non-empty interval overlaps another of the same device (whatever the hosts). Intervals are
// half-open [start, end) in microseconds since the Unix epoch; absent means open.
//
// Built once per records query from the validated document, read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/expanded_metadata/expanded_metadata.h"

namespace corv::metadata_resolution {

enum class MetadataHostKind { station, animal };

// "station" / "animal".
std::string_view host_kind_name(MetadataHostKind kind);

struct MetadataTransmitter {
  std::string transmitter_id;      // trimmed, never empty
  std::string transmitter_serial;  // trimmed serial of the one device that lists it
  bool operator==(const MetadataTransmitter&) const = default;
};

struct MetadataHostAttachment {
  std::string device_serial;  // trimmed
  MetadataHostKind host_kind = MetadataHostKind::station;
  std::string host_name;  // trimmed
  std::optional<std::int64_t> start_micros;
  std::optional<std::int64_t> end_micros;
  bool operator==(const MetadataHostAttachment&) const = default;
};

// A usable deployment's interval.
struct DeploymentInterval {
  std::optional<std::int64_t> start_micros;
  std::optional<std::int64_t> end_micros;
};

struct ExpandedMetadataResolution {
  // Sorted by id, then serial (bytes).
  std::vector<MetadataTransmitter> transmitters;
  // Sorted by serial, host kind text ("animal" first), host name, start, end (absent first).
  std::vector<MetadataHostAttachment> host_attachments;

  bool operator==(const ExpandedMetadataResolution&) const = default;

  // Never fails; unusable entries are left out.
  static ExpandedMetadataResolution build(const expanded_metadata::ExpandedMetadataFile& document);

  // One attachment listed under a usable deployment of a unique host: appended to `out` unless its
  // device serial is not in `unique_serials`, its times are unusable or it reaches outside
  // `deployment`.
  static void add_attachment(MetadataHostKind host_kind, std::string_view host_name, const DeploymentInterval& deployment,
                             const expanded_metadata::DeviceAttachment& attachment,
                             const std::unordered_set<std::string>& unique_serials,
                             std::vector<MetadataHostAttachment>& out);
};

// A canonical timestamp text as microseconds; none when it does not read or does not fit.
std::optional<std::int64_t> canonical_micros(std::string_view text);

}  // namespace corv::metadata_resolution
