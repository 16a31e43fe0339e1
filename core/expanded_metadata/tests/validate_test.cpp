// Normalising and validating a document in place.

#include <gtest/gtest.h>

#include "core/expanded_metadata/expanded_metadata.h"

namespace corv::expanded_metadata {
namespace {

TEST(Normalize, TrimsTextsDropsEmptyOptionalsAndEmptySources) {
  ExpandedMetadataFile document;
  document.updated_at = " 2024-05-01T10:00:00Z ";
  AnimalDeployment deployment{" 2024-01-01T00:00:00Z\u00a0", "  ", {}, HostDeploymentSource{" ", "\t"}};
  deployment.device_attachments.push_back(
      {"\u3000A\n", std::nullopt, "", 1.5, DeviceAttachmentSource{std::nullopt, " x ", " "}});
  document.animals.push_back({" Fish ", {deployment}});
  StationDeployment station_deployment;
  station_deployment.positions.push_back({" ", std::nullopt, 4.0, std::nullopt, std::nullopt, PositionSource{}});
  document.stations.push_back({"  ", {station_deployment}});
  document.devices.push_back({" S1 ", " ", " note ", {{" T1 "}, {" "}}});

  normalize(document);

  ExpandedMetadataFile expected;
  expected.updated_at = " 2024-05-01T10:00:00Z ";  // not a text normalising touches
  AnimalDeployment expected_deployment{"2024-01-01T00:00:00Z", std::nullopt, {}, std::nullopt};
  expected_deployment.device_attachments.push_back(
      {"A", std::nullopt, std::nullopt, 1.5, DeviceAttachmentSource{std::nullopt, "x", std::nullopt}});
  expected.animals.push_back({"Fish", {expected_deployment}});
  StationDeployment expected_station_deployment;
  expected_station_deployment.positions.push_back({std::nullopt, std::nullopt, 4.0, std::nullopt, std::nullopt, std::nullopt});
  expected.stations.push_back({"", {expected_station_deployment}});
  expected.devices.push_back({"S1", std::nullopt, "note", {{"T1"}, {""}}});
  EXPECT_EQ(document, expected);
}

TEST(Validate, ARefusalNamesTheFieldAndOnlyCanonicalTimesWithoutSourceAreChecked) {
  ExpandedMetadataFile document;
  StationDeployment deployment;
  deployment.start_time = "2024-03-10T14:30:00.000Z";
  deployment.positions.push_back({"2024-03-10T14:30:00.5Z", std::nullopt, 95.0, std::nullopt, -3.0, std::nullopt});
  deployment.device_attachments.push_back({"A", std::nullopt, "2024-03-10 14:30", std::nullopt, std::nullopt});
  document.stations.push_back({"S", {deployment}});

  auto refused = validate(document, ValidationScope::persisted_metadata);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExpandedMetadataError::invalid_args(
                                 "/stations/0/deployments/0/device_attachments/0/end_time: canonical timestamp must "
                                 "end with uppercase Z"));
  // Fields visited before the refusal were already rewritten.
  EXPECT_EQ(document.stations[0].deployments[0].start_time, "2024-03-10T14:30:00Z");

  document.stations[0].deployments[0].device_attachments[0].end_time = "2024-03-10T15:00:00Z";
  auto validated = validate(document, ValidationScope::persisted_metadata);
  ASSERT_TRUE(validated);
  EXPECT_TRUE(validated->source_issues.empty());  // numbers without source text are never checked
  EXPECT_EQ(validated->metadata.stations[0].deployments[0].positions[0].start_time, "2024-03-10T14:30:00.500Z");
  EXPECT_EQ(validated->metadata, document);
}

}  // namespace
}  // namespace corv::expanded_metadata
