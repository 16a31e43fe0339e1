/*
 * Checks how an apply marker travels through its JSON file. One builder supplies a fully populated
 * marker; the first test writes it and a variant without records databases, then reads both back,
 * while the second turns the marker into a JSON value, damages one spot and writes the text
 * directly. Both paths end in read_apply_marker, so the text layout, the decoding rules and the
 * error wording are pinned together.
 */
#include "core/project_control/apply_marker_records.h"

#include <gtest/gtest.h>

#include "core/json/parse.h"
#include "core/project_control/project_json.h"
#include "core/project_control/tests/store_test_support.h"

namespace corv::apply_marker {
namespace {

namespace fs = std::filesystem;
using store_testing::read_text;
using store_testing::write_text;

// Repeats one character 64 times, the length of a SHA-256 digest in hex. Each place in the marker
// gets its own letter, 'a' to 'e', so mixing up two fingerprints shows as an inequality.
MarkerFingerprint print(char digit) { return {"sha256", std::string(64, digit)}; }

// The two sides differ in paths, revisions, build ids and fingerprints, so swapped sides cannot
// compare equal. The artifact triples differ too: pre has only the first present, post the first
// two, and absent ones carry an empty fingerprint.
ApplyMarkerFile records_changing_marker() {
  ApplyMarkerFile marker{1, "apply", "apply-marker-7-100", "project_sync_apply", "prepared", "2026-01-01T00:00:00Z",
                         "apply-marker-7-100"};
  marker.pre = {{"backup", ".apply-pre-project-state.json", print('a')}, "project-rev-1", "records-build-1",
                MarkerRecordsDbRef{"backup", ".previous-records.duckdb",
                                   MarkerRecordsDbArtifacts{{true, print('b')}, {false, {}}, {false, {}}}, {},
                                   "records-build-1"}};
  marker.post = {{"temp", ".apply-post-project-state.json", print('c')}, "project-rev-2", "records-build-2",
                 MarkerRecordsDbRef{"temp", ".tmp-records-2.duckdb",
                                    MarkerRecordsDbArtifacts{{true, print('d')}, {true, print('e')}, {false, {}}}, {},
                                    "records-build-2"}};
  marker.records_change = true;
  return marker;
}

class ApplyMarkerRecordsTest : public store_testing::ScratchDir {
 protected:
  fs::path marker_path() const { return root_ / "apply-marker.json"; }

  // Starts from a marker that is valid as it stands, so a failed read can be put down to the edit
  // alone. The atomic writer takes an ApplyMarkerFile and could not express a wrong shape, hence
  // the plain text write.
  std::expected<ApplyMarkerFile, project_json::JsonFileError> read_edited(
      const std::function<void(json::Value&)>& edit) {
    json::Value value = json::to_value(records_changing_marker()).value();
    edit(value);
    write_text(marker_path(), value.dump(2));
    return project_json::read_apply_marker(marker_path());
  }
};

TEST_F(ApplyMarkerRecordsTest, MarkerRoundTripsWithoutNulls) {
  ApplyMarkerFile baseline = records_changing_marker();
  baseline.pre.records_db.reset();
  baseline.post.records_db.reset();
  baseline.records_change = false;
  // The baseline goes last because the checks after the loop read the file it leaves behind.
  for (const ApplyMarkerFile& marker : {records_changing_marker(), baseline}) {
    ASSERT_TRUE(project_json::write_apply_marker_atomic(marker_path(), marker).has_value());
    const std::string text = read_text(marker_path());
    // Absent optionals must be left out of the object. Searching the whole text works because no
    // string in the fixture contains "null".
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    auto back = project_json::read_apply_marker(marker_path());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, marker);
  }
  EXPECT_EQ(read_text(marker_path()).find("records_db"), std::string::npos);
  EXPECT_TRUE(read_text(marker_path()).starts_with(
      "{\n  \"schema_version\": 1,\n  \"marker_kind\": \"apply\",\n  \"marker_id\": \"apply-marker-7-100\",\n"
      "  \"operation\": \"project_sync_apply\",\n  \"phase\": \"prepared\",\n"));
}

TEST_F(ApplyMarkerRecordsTest, ShapeFailuresAreInvalidJsonShape) {
  using V = json::Value;
  struct Case {
    std::string name;
    std::function<void(V&)> edit;
    std::string message;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"schema 1.0", [](V& v) { v["schema_version"] = 1.0; }, "invalid type: floating point `1.0`, expected u32"},
      {"schema as text", [](V& v) { v["schema_version"] = "1"; }, "invalid type: string \"1\", expected u32"},
      {"schema 2 decodes", [](V& v) { v["schema_version"] = 2; }, ""},
      {"phase missing", [](V& v) { v.erase("phase"); }, "missing field `phase`"},
      {"extra member", [](V& v) { v["note"] = "x"; },
       "unknown field `note`, expected one of `schema_version`, `marker_kind`, `marker_id`, `operation`, `phase`, "
       "`created_at`, `apply_id`, `pre`, `post`, `records_change`"},
      {"records_db null", [](V& v) { v["pre"]["records_db"] = nullptr; }, "explicit null is not valid at /pre/records_db"},
      {"pre as array",
       [](V& v) {
         // Decoding from an array goes by position, so the elements must keep this order. The
         // array is built before pre is overwritten, since its elements are read from pre.
         V side = V::array({v["pre"]["project_state"], v["pre"]["accepted_project_revision"],
                            v["pre"]["records_build_id"], v["pre"]["records_db"]});
         v["pre"] = side;
       },
       ""},
      {"pre as a short array",
       [](V& v) {
         v["pre"] = V::array({v["pre"]["project_state"], v["pre"]["accepted_project_revision"],
                              v["pre"]["records_build_id"]});
       },
       "invalid length 3, expected struct ApplyMarkerSide with 4 elements"},
      {"post not a record", [](V& v) { v["post"] = 5; }, "invalid type: integer `5`, expected struct ApplyMarkerSide"},
  };
  for (const auto& c : cases) {
    auto marker = read_edited(c.edit);
    if (c.message.empty()) {
      EXPECT_TRUE(marker.has_value()) << c.name << ": " << marker.error().to_string();
      continue;
    }
    ASSERT_FALSE(marker.has_value()) << c.name;
    EXPECT_EQ(marker.error().code(), "invalid_json_shape") << c.name;
    EXPECT_EQ(marker.error().message(), c.message) << c.name;
    EXPECT_EQ(marker.error().path(), marker_path()) << c.name;
  }
}

}  // namespace
}  // namespace corv::apply_marker
