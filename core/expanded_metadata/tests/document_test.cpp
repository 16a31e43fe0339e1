// The document's JSON form, read from file text and from a parsed value alike: absent, null and
// array-form rules, the refusals with their messages, and the pretty file text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/json/parse.h"

namespace corv::expanded_metadata {
namespace {

// The outcome of reading `input`: the document in declaration order (compact), or the refusal.
struct ReadCase {
  // Held as a view of a string literal, so it stays valid for the whole run and can also label a
  // failed expectation.
  std::string_view input;
  std::string_view read;        // compact text of the document read, or the message of both sides
  // A message and a document's text both sit in `read`, so this flag is what says which of the two
  // a case expects.
  bool refused = false;
  // Left empty when both readers give the same message, in which case the test compares the file
  // side with `read` as well.
  std::string_view text_only = {};  // the file side's message where the two sides differ
};

// Shared by three inputs that must read alike: the version alone, every field spelled out, and the
// array form `[1]`. Absent lists become empty lists, and an absent updated_at is written as null
// rather than dropped.
constexpr std::string_view kEmptyRead = R"({"schema_version":1,"animals":[],"stations":[],"devices":[],"updated_at":null})";

// Goes through a parsed json::Value before converting, so the refusal comes from the conversion
// and has no text position. That lets display() be compared directly with the bare message of the
// file side. "unparsable" matches no expected text, so a malformed table input shows up as a
// mismatch.
std::string from_value_outcome(std::string_view input) {
  auto value = json::parse(input);
  if (!value) return "unparsable";
  auto document = json::from_value<ExpandedMetadataFile>(*value);
  if (!document) return document.error().display();
  return *json::compact_json(*document);
}

// Takes `message` instead of display(), because for file text display() also carries " at line L
// column C". Leaving the position out lets one table serve both readers; the positions have a test
// of their own below.
std::string from_text_outcome(std::string_view input) {
  auto document = from_text(input);
  if (!document) return document.error().message;
  return *json::compact_json(*document);
}

// Each input goes through both readers, which must agree on the document or on the refusal. Only
// schema_version, name and serial_number are required: other strings default to "" and lists to
// [], as `{}` in transmitter_ids reads as an empty transmitter_id. Null passes for optional fields
// but is refused for lists, required strings and the version.
TEST(DocumentJson, AbsentNullAndArrayFormRulesFromTextAndFromValue) {
  // In array form, elements fill the fields in declaration order and missing tail elements take
  // their defaults: `["S1"]` is a station named S1 without deployments, while `[]` is refused
  // because name has no default. An absent or null `_source` is left out of the output, yet `{}`
  // is kept as `{}`. Inside a source, null entries are dropped, so `[null,"soon"]` is written as
  // `{"end_time":"soon"}`.
  const ReadCase cases[] = {
      {R"({})", "missing field `schema_version`", true},
      {R"({"schema_version":1})", kEmptyRead},
      {R"({"schema_version":1,"animals":[],"stations":[],"devices":[],"updated_at":null})", kEmptyRead},
      {R"({"schema_version":4294967295})",
       R"({"schema_version":4294967295,"animals":[],"stations":[],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1.0})", "invalid type: floating point `1.0`, expected u32", true},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u32", true},
      {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32", true},
      {R"({"schema_version":null})", "invalid type: null, expected u32", true},
      {R"({"schema_version":1,"animals":null})", "invalid type: null, expected a sequence", true},
      {R"("doc")", "invalid type: string \"doc\", expected struct ExpandedMetadataFile", true},
      {R"([])", "invalid length 0, expected struct ExpandedMetadataFile with 5 elements", true},
      {R"([1])", kEmptyRead},
      {R"([1,[],[],[],"2024-01-01T00:00:00Z"])",
       R"({"schema_version":1,"animals":[],"stations":[],"devices":[],"updated_at":"2024-01-01T00:00:00Z"})"},
      {R"([1,[],[],[],null,5])", "invalid length 6, expected fewer elements in array", true, "trailing characters"},
      {R"({"schema_version":1,"stations":[{"Name":"x"}]})", "unknown field `Name`, expected `name` or `deployments`",
       true},
      {R"({"schema_version":1,"stations":[{"name":"x","comment":"y"}]})",
       "unknown field `comment`, expected `name` or `deployments`", true},
      {R"({"schema_version":1,"stations":[["S1"]]})",
       R"({"schema_version":1,"animals":[],"stations":[{"name":"S1","deployments":[]}],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1,"stations":[[]]})", "invalid length 0, expected struct StationMetadata with 2 elements",
       true},
      {R"({"schema_version":1,"animals":[{"deployments":[]}]})", "missing field `name`", true},
      {R"({"schema_version":1,"animals":[{"name":null}]})", "invalid type: null, expected a string", true},
      {R"({"schema_version":1,"devices":[{"transmitter_ids":[{}]}]})", "missing field `serial_number`", true},
      {R"({"schema_version":1,"devices":[{"serial_number":"A","model":null,"transmitter_ids":[{},["T1"]]}]})",
       R"({"schema_version":1,"animals":[],"stations":[],"devices":[{"serial_number":"A","model":null,"notes":null,)"
       R"("transmitter_ids":[{"transmitter_id":""},{"transmitter_id":"T1"}]}],"updated_at":null})"},
      {R"({"schema_version":1,"devices":[{"serial_number":"A","transmitter_ids":[{"id":"T"}]}]})",
       "unknown field `id`, expected `transmitter_id`", true},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"device_attachments":[{}],"_source":null}]}]})",
       R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"start_time":null,"end_time":null,)"
       R"("device_attachments":[{"device_serial":"","start_time":null,"end_time":null,"height":null}]}]}],)"
       R"("stations":[],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"_source":{}}]}]})",
       R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"start_time":null,"end_time":null,)"
       R"("device_attachments":[],"_source":{}}]}],"stations":[],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"_source":[null,"soon"]}]}]})",
       R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"start_time":null,"end_time":null,)"
       R"("device_attachments":[],"_source":{"end_time":"soon"}}]}],"stations":[],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"device_attachments":null}]}]})",
       "invalid type: null, expected a sequence", true},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"device_attachments":[{"height":"2"}]}]}]})",
       "invalid type: string \"2\", expected f64", true},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"device_attachments":[{"_source":"x"}]}]}]})",
       "invalid type: string \"x\", expected struct DeviceAttachmentSource", true},
      {R"({"schema_version":1,"animals":[{"name":"A","deployments":[{"_source":{"start_time":5}}]}]})",
       "invalid type: integer `5`, expected a string", true},
      {R"({"schema_version":1,"stations":[{"name":"S","deployments":[{"positions":[{"latitude":45,"depth":null}]}]}]})",
       R"({"schema_version":1,"animals":[],"stations":[{"name":"S","deployments":[{"start_time":null,"end_time":null,)"
       R"("device_attachments":[],"positions":[{"start_time":null,"end_time":null,"latitude":45.0,"longitude":null,)"
       R"("depth":null}]}]}],"devices":[],"updated_at":null})"},
      {R"({"schema_version":1,"stations":[{"name":"S","deployments":[{"positions":[{"_source":{"lat":"1"}}]}]}]})",
       "unknown field `lat`, expected one of `start_time`, `end_time`, `latitude`, `longitude`, `depth`", true},
      {R"({"schema_version":1,"stations":[{"name":"S","deployments":[7]}]})",
       "invalid type: integer `7`, expected struct StationDeployment", true},
  };
  // The input is streamed into every expectation, since the loop gives all cases the same source
  // line and a failure could not otherwise be traced to its row.
  for (const ReadCase& c : cases) {
    const std::string value_side = from_value_outcome(c.input);
    const std::string text_side = from_text_outcome(c.input);
    EXPECT_EQ(value_side, c.read) << c.input;
    // The two sides differ for a top-level array of six elements: the value side knows the whole
    // length and reports 6, while the text side has its five fields and meets more characters.
    EXPECT_EQ(text_side, c.text_only.empty() ? c.read : c.text_only) << c.input;
    // The outcome strings alone do not tell a refusal from a document, so the flag is checked
    // against the reader's own success state.
    EXPECT_EQ(from_text(c.input).has_value(), !c.refused) << c.input;
  }
}

// Uses display() here, because the position is the subject: lines count from 1, and empty input is
// reported at column 0.
TEST(DocumentJson, FileTextFailuresCarryTheirPosition) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"schema_version\": 1}\n{}", "trailing characters at line 2 column 1"},
      {"{\"schema_version\": 1,\n \"schema_version\": 1}", "duplicate field `schema_version` at line 2 column 17"},
      {"{\"schema_version\": 1,\n \"extra\": 1}",
       "unknown field `extra`, expected one of `schema_version`, `animals`, `stations`, `devices`, `updated_at` at line 2 "
       "column 8"},
      {"{\"schema_version\": 1, \"stations\": [{\"name\": \"S\", \"name\": \"T\"}]}",
       "duplicate field `name` at line 1 column 55"},
  };
  for (const auto& [input, message] : cases) {
    auto document = from_text(input);
    // Must be an ASSERT: error() may be called only on a failed result, so the test has to stop if
    // the text was accepted.
    ASSERT_FALSE(document) << input;
    EXPECT_EQ(document.error().display(), message) << input;
  }
  // Nesting past the reader's limit is refused with a position, whatever the depth.
  const std::string deep = R"({"schema_version":1,"animals":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto document = from_text(deep);
  ASSERT_FALSE(document);
  // Looks only for the position suffix, so the test does not depend on the exact depth limit or on
  // the column where the reader gives up.
  EXPECT_NE(document.error().display().find(" at line 1 column "), std::string::npos) << document.error().display();
}

TEST(DocumentJson, FileTextIsPrettyInDeclarationOrderWithoutFinalNewline) {
  // A default document already carries schema_version 1 and empty lists, so updated_at is the only
  // field set for the first comparison.
  ExpandedMetadataFile document;
  document.updated_at = "2024-05-01T10:00:00Z";
  // The literal ends at the closing brace, which pins the missing final newline. Empty lists stay
  // on one line as `[]` even in the indented form.
  EXPECT_EQ(*to_text(document),
            "{\n  \"schema_version\": 1,\n  \"animals\": [],\n  \"stations\": [],\n  \"devices\": [],\n"
            "  \"updated_at\": \"2024-05-01T10:00:00Z\"\n}");

  StationDeployment deployment;
  // Only the end is set. The expected text shows `_source` with end_time alone, whereas the
  // deployment's own absent times are written as null.
  deployment.source = HostDeploymentSource{std::nullopt, "2024-01-02"};
  HostPositionInterval position;
  // JSON has no NaN, so the writer gives null, the same text as for an absent latitude. A NaN
  // therefore does not survive a save and a read.
  position.latitude = std::numeric_limits<double>::quiet_NaN();
  position.longitude = -120.25;
  position.depth = 0.1;
  // A source that is present but has no fields must still be written as `{}`; an absent one would
  // lose the key altogether.
  position.source = PositionSource{};
  // Pushes a copy, which leaves `position` available for the key-order check at the end of the
  // test.
  deployment.positions.push_back(position);
  // The quotes in the station name check that strings are escaped in the file text.
  document.stations.push_back({"S \"1\"", {deployment}});
  EXPECT_EQ(*to_text(document), R"({
  "schema_version": 1,
  "animals": [],
  "stations": [
    {
      "name": "S \"1\"",
      "deployments": [
        {
          "start_time": null,
          "end_time": null,
          "device_attachments": [],
          "positions": [
            {
              "start_time": null,
              "end_time": null,
              "latitude": null,
              "longitude": -120.25,
              "depth": 0.1,
              "_source": {}
            }
          ],
          "_source": {
            "end_time": "2024-01-02"
          }
        }
      ]
    }
  ],
  "devices": [],
  "updated_at": "2024-05-01T10:00:00Z"
})");
  // Values built for answers list keys in byte order.
  EXPECT_EQ(json::to_value(position)->dump(),
            R"({"_source":{},"depth":0.1,"end_time":null,"latitude":null,"longitude":-120.25,"start_time":null})");
}

// Equality must reach the deepest nested string. A single added space in a transmitter id makes
// the documents differ, so nothing is trimmed before comparing. It also shows that the copy is
// independent: if a and b shared their devices, the change would appear in both and they would
// still be equal.
TEST(DocumentJson, CopiesCompareFieldByField) {
  ExpandedMetadataFile a;
  a.devices.push_back({"A", "VR2W", std::nullopt, {{"A69-1601-1"}}});
  ExpandedMetadataFile b = a;
  EXPECT_EQ(a, b);
  b.devices[0].transmitter_ids[0].transmitter_id += " ";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corv::expanded_metadata
