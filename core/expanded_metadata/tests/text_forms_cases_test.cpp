// The table of entered texts that the Metadata sheets read too (text_forms_cases.json): every text is
// saved as a source text and re-derived the way metadata_set does it (normalise, then validate), so
// the value the sheet showed is the value the back end keeps.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/json/parse.h"
#include "tests/support/test_support.h"

namespace corv::expanded_metadata {
namespace {

json::Value load_cases() {
  const auto path = testing::source_dir() / "core/expanded_metadata/tests/text_forms_cases.json";
  auto parsed = json::parse(testing::read_file(path), {.reject_duplicate_keys = true});
  if (!parsed) ADD_FAILURE() << path << ": " << parsed.error().display();
  return parsed ? *parsed : json::Value::object();
}

// A document whose one station deployment carries `text` as the entered text of the field `kind`
// names, validated as a metadata_set payload.
ExpandedMetadataFile saved_with(std::string_view kind, const std::string& text) {
  StationDeployment deployment;
  HostPositionInterval position;
  DeviceAttachment attachment;
  if (kind == "time") deployment.source = HostDeploymentSource{text, std::nullopt};
  if (kind == "latitude") position.source = PositionSource{.latitude = text};
  if (kind == "longitude") position.source = PositionSource{.longitude = text};
  if (kind == "depth") position.source = PositionSource{.depth = text};
  if (kind == "height") attachment.source = DeviceAttachmentSource{.height = text};
  deployment.positions.push_back(position);
  deployment.device_attachments.push_back(attachment);
  ExpandedMetadataFile document;
  document.stations.push_back({"S", {deployment}});
  normalize(document);
  auto validated = validate(document, ValidationScope::command_payload);
  if (!validated) ADD_FAILURE() << text << ": " << validated.error().text();
  return validated ? validated->metadata : document;
}

std::optional<double> saved_number(std::string_view kind, const std::string& text) {
  const StationDeployment& deployment = saved_with(kind, text).stations[0].deployments[0];
  if (kind == "latitude") return deployment.positions[0].latitude;
  if (kind == "longitude") return deployment.positions[0].longitude;
  if (kind == "depth") return deployment.positions[0].depth;
  return deployment.device_attachments[0].height;
}

TEST(EnteredTextTable, EveryTimeGivesTheSheetsCanonicalText) {
  const json::Value cases = load_cases();
  ASSERT_TRUE(cases.contains("time"));
  for (const json::Value& row : cases["time"]) {
    const std::string text = row["text"].get<std::string>();
    const std::optional<std::string> saved = saved_with("time", text).stations[0].deployments[0].start_time;
    if (row["value"].is_null()) {
      EXPECT_EQ(saved, std::nullopt) << '"' << text << '"';
    } else {
      EXPECT_EQ(saved, row["value"].get<std::string>()) << '"' << text << '"';
    }
  }
}

TEST(EnteredTextTable, EveryCoordinateDepthAndHeightGivesTheSheetsNumber) {
  const json::Value cases = load_cases();
  for (std::string_view kind : {"latitude", "longitude", "depth", "height"}) {
    ASSERT_TRUE(cases.contains(kind)) << kind;
    for (const json::Value& row : cases[std::string(kind)]) {
      const std::string text = row["text"].get<std::string>();
      const std::optional<double> saved = saved_number(kind, text);
      if (row["value"].is_null()) {
        EXPECT_EQ(saved, std::nullopt) << kind << " \"" << text << '"';
        continue;
      }
      const double expected = row["value"].get<double>();
      if (!saved) {
        ADD_FAILURE() << kind << " \"" << text << "\" gives no value";
        continue;
      }
      // Exact, sign of zero included: the sheet shows this very number.
      EXPECT_EQ(*saved, expected) << kind << " \"" << text << '"';
      EXPECT_EQ(std::signbit(*saved), std::signbit(expected)) << kind << " \"" << text << '"';
    }
  }
}

}  // namespace
}  // namespace corv::expanded_metadata
