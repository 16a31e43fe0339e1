/*
 * Builds a synthetic metadata document purely from the two counts, so equal arguments give equal
 * content and runs can be compared. Devices are made first and numbered from 1000000; the station
 * loop then derives attachment serials from the same base, so the two must change together.
 */
#include "bench/metadata/metadata_document.h"

#include <string>

namespace bench {
namespace {

// Pads to two digits for dates: 3 gives "03" and 10 gives "10".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

corv::expanded_metadata::ExpandedMetadataFile make_metadata_document(int stations, int devices) {
  using namespace corv::expanded_metadata;
  ExpandedMetadataFile document;
  for (int d = 0; d < devices; ++d) {
    document.devices.push_back({std::to_string(1000000 + d), "V13-1x", "batch " + std::to_string(d % 40),
                                {{"A69-1601-" + std::to_string(10000 + d)}, {"A69-9001-" + std::to_string(10000 + d)}}});
  }
  for (int s = 0; s < stations; ++s) {
    StationMetadata station{"Station " + std::to_string(s), {}};
    // Each deployment takes its own month, 01 to 10, and ends on the 28th, so those of a station
    // never overlap.
    for (int k = 0; k < 10; ++k) {
      const std::string month = two(k + 1);
      StationDeployment deployment;
      deployment.start_time = "2024-" + month + "-01T00:00:00Z";
      deployment.end_time = "2024-" + month + "-28T12:00:00Z";
      deployment.source = HostDeploymentSource{"2024-" + month + "-01 00:00", "2024-" + month + "-28 12:00"};
      HostPositionInterval position;
      position.start_time = deployment.start_time;
      position.latitude = 45.5 + s * 1e-4;
      position.longitude = -120.25 - k * 1e-4;
      position.depth = 12;
      position.source = PositionSource{std::nullopt, std::nullopt, "45 30 N", "120 15 W", "12 m depth"};
      deployment.positions.push_back(position);
      for (int a = 0; a < 2; ++a) {
        DeviceAttachment attachment;
        // The remainder keeps serials within the generated devices, so `devices` must be above
        // zero. With 20000 devices, station 1999, k = 9 and a = 1 give 20006, which wraps to 6 and
        // serial 1000006.
        attachment.device_serial = std::to_string(1000000 + (s * 10 + k + a * 7) % devices);
        attachment.start_time = "2024-" + month + "-02T06:30:00Z";
        attachment.height = 1.5;
        attachment.source = DeviceAttachmentSource{"2024-" + month + "-02 06:30", std::nullopt, "1.5 m"};
        deployment.device_attachments.push_back(attachment);
      }
      station.deployments.push_back(std::move(deployment));
    }
    document.stations.push_back(std::move(station));
  }
  return document;
}

}  // namespace bench
