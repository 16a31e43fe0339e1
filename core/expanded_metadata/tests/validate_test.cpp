// Normalising and validating a document in place.

#include <gtest/gtest.h>

#include "core/expanded_metadata/expanded_metadata.h"

namespace corv::expanded_metadata {
namespace {

// Blank, padded and absent texts are mixed across animals, stations and devices, and the
// comparison covers the whole document, so changing a value that should stay as it is fails the
// test too.
TEST(Normalize, TrimsTextsDropsEmptyOptionalsAndEmptySources) {
  ExpandedMetadataFile document;
  document.updated_at = " 2024-05-01T10:00:00Z ";
  // Both source texts are blank, so once they are dropped nothing is left and the expected
  // deployment has no source at all. The no-break space after the start time has to go like an
  // ordinary space.
  AnimalDeployment deployment{" 2024-01-01T00:00:00Z\u00a0", "  ", {}, HostDeploymentSource{" ", "\t"}};
  // One source text, " x ", survives here, so this source stays and keeps just that text, unlike
  // the deployment's.
  deployment.device_attachments.push_back(
      {"\u3000A\n", std::nullopt, "", 1.5, DeviceAttachmentSource{std::nullopt, " x ", " "}});
  document.animals.push_back({" Fish ", {deployment}});
  StationDeployment station_deployment;
  // A source holding no texts is dropped as well, while the number 4.0 beside it stays.
  station_deployment.positions.push_back({" ", std::nullopt, 4.0, std::nullopt, std::nullopt, PositionSource{}});
  document.stations.push_back({"  ", {station_deployment}});
  // Blank texts go two ways: the second device field becomes absent, while the blank list entry
  // stays as an empty text, like the blank station name, so list positions do not shift.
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
  // Latitude 95.0 lies past 90 yet raises nothing, because this position has no source text to
  // compare it with.
  deployment.positions.push_back({"2024-03-10T14:30:00.5Z", std::nullopt, 95.0, std::nullopt, -3.0, std::nullopt});
  deployment.device_attachments.push_back({"A", std::nullopt, "2024-03-10 14:30", std::nullopt, std::nullopt});
  document.stations.push_back({"S", {deployment}});

  // The document is passed as an lvalue, so the walk writes into the caller's object, and the
  // check after the refusal depends on that.
  auto refused = validate(document, ValidationScope::persisted_metadata);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExpandedMetadataError::invalid_args(
                                 "/stations/0/deployments/0/device_attachments/0/end_time: canonical timestamp must "
                                 "end with uppercase Z"));
  // Fields visited before the refusal were already rewritten.
  EXPECT_EQ(document.stations[0].deployments[0].start_time, "2024-03-10T14:30:00Z");

  // Mending the one refused text lets the partly rewritten document be validated again, so a time
  // already in canonical form must survive a second pass.
  document.stations[0].deployments[0].device_attachments[0].end_time = "2024-03-10T15:00:00Z";
  auto validated = validate(document, ValidationScope::persisted_metadata);
  ASSERT_TRUE(validated);
  EXPECT_TRUE(validated->source_issues.empty());  // numbers without source text are never checked
  // One fraction digit is padded to three, whereas the .000 of the start time above was dropped.
  EXPECT_EQ(validated->metadata.stations[0].deployments[0].positions[0].start_time, "2024-03-10T14:30:00.500Z");
  EXPECT_EQ(validated->metadata, document);
}

// Issues carry the pointer of their field, also past the first records of each list and after the
// walk has left a position list for the attachments.
TEST(Validate, IssuesNameTheirFieldsInTraversalOrder) {
  ExpandedMetadataFile document;
  AnimalDeployment animal_deployment;
  animal_deployment.start_time = "2024-01-01T00:00:00Z";
  // Time and source text are one day apart, which is reported as an issue and does not refuse the
  // document.
  animal_deployment.source = HostDeploymentSource{"2024-01-02", std::nullopt};
  document.animals.push_back({"A", {animal_deployment}});
  StationDeployment mismatched;
  mismatched.end_time = "2024-05-01T00:00:00Z";
  mismatched.source = HostDeploymentSource{std::nullopt, "2024-05-02 00:00"};
  // The first record of each list agrees with its source (10.0 with "10", 1.0 with "1 m") and the
  // second does not, so the expected pointers must say index 1.
  for (int k = 0; k < 2; ++k) {
    mismatched.positions.push_back({std::nullopt, std::nullopt, 10.0, std::nullopt, std::nullopt,
                                    PositionSource{std::nullopt, std::nullopt, k == 1 ? "11" : "10", std::nullopt, std::nullopt}});
    mismatched.device_attachments.push_back(
        {"D", std::nullopt, std::nullopt, 1.0, DeviceAttachmentSource{std::nullopt, std::nullopt, k == 1 ? "x" : "1 m"}});
  }
  // The empty deployments are filler that puts the mismatched one at station 10, deployment 11, so
  // both indexes in its pointer have two digits.
  document.stations.resize(11, StationMetadata{"S", std::vector<StationDeployment>(12)});
  document.stations[10].deployments[11] = mismatched;

  auto validated = validate(std::move(document), ValidationScope::command_payload);
  ASSERT_TRUE(validated);
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& issue : validated->source_issues) paths.emplace_back(issue.field_path, issue.source_path);
  const std::string at = "/stations/10/deployments/11";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/animals/0/deployments/0/start_time", "/animals/0/deployments/0/_source/start_time"},
      {at + "/end_time", at + "/_source/end_time"},
      {at + "/positions/1/latitude", at + "/positions/1/_source/latitude"},
      {at + "/device_attachments/1/height", at + "/device_attachments/1/_source/height"},
  };
  EXPECT_EQ(paths, expected);
  // The text "x" cannot be read as a height, so this issue reports a failed parse and not a
  // difference.
  EXPECT_EQ(validated->source_issues[3].code, "source_parse_failed");
  // A readable source text wins over the stored value: latitude 10.0 becomes 11.0 and the end time
  // moves from 1 to 2 May.
  EXPECT_EQ(validated->metadata.stations[10].deployments[11].positions[1].latitude, 11.0);
  EXPECT_EQ(validated->metadata.stations[10].deployments[11].end_time, "2024-05-02T00:00:00Z");
}

// A document large enough to be walked in parts: the issues come in traversal order as from one
// walk, and of two unreadable times the first in traversal order is the refusal.
TEST(Validate, LargeDocumentsAnswerAsOneWalk) {
  // 700 stations of 5 deployments make 3500, and one in seven gets a mismatch, so 500 station
  // issues follow the one from the animal.
  constexpr std::size_t kStations = 700;
  constexpr std::size_t kDeployments = 5;
  ExpandedMetadataFile document;
  std::vector<std::string> expected;
  document.animals.push_back({"A", std::vector<AnimalDeployment>(3)});
  document.animals[0].deployments[2].start_time = "2024-01-01T00:00:00Z";
  document.animals[0].deployments[2].source = HostDeploymentSource{"2024-01-03", std::nullopt};
  expected.push_back("/animals/0/deployments/2/start_time");
  for (std::size_t s = 0; s < kStations; ++s) {
    StationMetadata station{"S", std::vector<StationDeployment>(kDeployments)};
    for (std::size_t k = 0; k < kDeployments; ++k) {
      StationDeployment& deployment = station.deployments[k];
      deployment.start_time = "2024-01-01T00:00:00.000Z";  // rewritten, never an issue
      // Seven shares no factor with five, so the mismatch moves between deployment indexes: 0 in
      // station 0, 2 in station 1, 4 in station 2 and none in station 3.
      if ((s * kDeployments + k) % 7 == 0) {
        deployment.positions.push_back({std::nullopt, std::nullopt, 1.0, std::nullopt, std::nullopt,
                                        PositionSource{std::nullopt, std::nullopt, "2", std::nullopt, std::nullopt}});
        expected.push_back("/stations/" + std::to_string(s) + "/deployments/" + std::to_string(k) +
                           "/positions/0/latitude");
      }
    }
    document.stations.push_back(std::move(station));
  }

  // The copy takes the rewriting, so the original keeps its texts for the refusal further down.
  ExpandedMetadataFile copy = document;
  auto validated = validate(copy, ValidationScope::persisted_metadata);
  ASSERT_TRUE(validated);
  std::vector<std::string> paths;
  for (const auto& issue : validated->source_issues) paths.push_back(issue.field_path);
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(validated->metadata, copy);
  EXPECT_EQ(copy.stations[kStations - 1].deployments[kDeployments - 1].start_time, "2024-01-01T00:00:00Z");
  EXPECT_EQ(copy.animals[0].deployments[2].start_time, "2024-01-03T00:00:00Z");

  // Both texts give the same message, so the path alone tells which one was answered. The later
  // station is set far from the earlier one, so the order in which parts finish must not decide
  // the result.
  document.stations[650].deployments[1].end_time = "late";
  document.stations[40].deployments[3].end_time = "early";
  auto refused = validate(std::move(document), ValidationScope::persisted_metadata);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "/stations/40/deployments/3/end_time: canonical timestamp must end with uppercase Z");
}

// Normalising and validating in one walk answers what normalising, then validating, answers: for a
// small document and for one walked in parts, with texts to trim and issues throughout.
TEST(Validate, NormaliseAndValidateInOneWalkAnswersAsTheTwoSteps) {
  for (const std::size_t stations : {std::size_t{3}, std::size_t{900}}) {
    ExpandedMetadataFile document;
    document.animals.push_back({" Fish ", {AnimalDeployment{" 2024-01-01T00:00:00Z ", " ", {}, HostDeploymentSource{" 2024-01-02 ", std::nullopt}}}});
    for (std::size_t s = 0; s < stations; ++s) {
      StationDeployment deployment{"\u00a02024-02-01T00:00:00.000Z", std::nullopt, {}, {}, std::nullopt};
      // Odd stations carry "3 m" against a height of 2.0, which makes one issue per deployment;
      // even ones agree.
      deployment.device_attachments.push_back(
          {" D ", std::nullopt, std::nullopt, 2.0, DeviceAttachmentSource{std::nullopt, " ", s % 2 ? " 3 m " : "2"}});
      document.stations.push_back({" S ", {deployment, deployment, deployment}});
    }
    document.devices.push_back({" D ", " ", " note ", {{" T1 "}}});

    // Both routes consume their document, so the stepwise one works on its own copy.
    ExpandedMetadataFile stepwise = document;
    normalize(stepwise);
    auto expected = validate(std::move(stepwise), ValidationScope::command_payload);
    auto fused = normalize_and_validate(std::move(document), ValidationScope::command_payload);
    ASSERT_TRUE(expected && fused);
    EXPECT_EQ(*fused, *expected) << stations << " stations";
    // One issue is the animal's start time and each odd station adds three: 3 stations hold one
    // odd index, giving 4 issues, and 900 hold 450, giving 1351.
    EXPECT_EQ(fused->source_issues.size(), 1 + 3 * (stations / 2)) << stations << " stations";
  }
}

}  // namespace
}  // namespace corv::expanded_metadata
