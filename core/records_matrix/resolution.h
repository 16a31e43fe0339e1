#pragma once

// The unambiguous, time-bounded extract of the deployment metadata that the matrix and map queries
// join detections against: transmitter ids with the device carrying them, and the attachments of
// devices to stations and animals with their half-open intervals in microseconds (absent bound:
// open). Built by the deployment-metadata layer; read-only here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corv::records_matrix {

struct MetadataTransmitter {
  std::string transmitter_id;
  std::string transmitter_serial;
  bool operator==(const MetadataTransmitter&) const = default;
};

enum class MetadataHostKind { station, animal };

struct MetadataHostAttachment {
  std::string device_serial;
  MetadataHostKind host_kind = MetadataHostKind::station;
  std::string host_name;
  std::optional<std::int64_t> start_micros;
  std::optional<std::int64_t> end_micros;
  bool operator==(const MetadataHostAttachment&) const = default;
};

struct ExpandedMetadataResolution {
  std::vector<MetadataTransmitter> transmitters;         // sorted by id, then serial
  std::vector<MetadataHostAttachment> host_attachments;  // sorted by serial, kind text, name, start, end
};

}  // namespace corv::records_matrix
