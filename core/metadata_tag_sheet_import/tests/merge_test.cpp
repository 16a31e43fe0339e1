// The merge of tag rows into the metadata devices: document + rows -> document + counts, or the
// exact refusal with the document untouched.

#include <gtest/gtest.h>

#include "core/metadata_tag_sheet_import/tag_sheet_merge.h"

namespace corv::metadata_tag_sheet_import {
namespace {

using expanded_metadata::DeviceMetadata;
using expanded_metadata::ExpandedMetadataFile;
using Opt = std::optional<std::string>;

// Each id is moved into its own transmitter entry, in the order given; that order matters because
// the tests compare whole devices.
DeviceMetadata device(std::string serial, Opt model, Opt notes, std::vector<std::string> ids) {
  DeviceMetadata d{std::move(serial), std::move(model), std::move(notes), {}};
  for (auto& id : ids) d.transmitter_ids.push_back({std::move(id)});
  return d;
}

// An empty `error` marks a case that must succeed; only then are `after` and the two counts
// compared.
struct Case {
  const char* name;
  std::vector<DeviceMetadata> before;
  std::vector<TagSheetRow> rows;
  std::vector<DeviceMetadata> after;  // ignored when `error` is set
  std::uint64_t created = 0, added = 0;
  std::string error;
};

// The absorb cases append the tag ID, the serial and the conflicting fields, so the fixed part of
// that message is written once.
const std::string kAbsorb = "metadata_import_tag_sheet cannot absorb anonymous Device for VUE Tag ID ";

TEST(TagSheetMerge, Cases) {
  const Opt none;
  // Seven serials with two families each, two more than the refusal lists: it spells out S1 to S5
  // and ends with "...".
  std::vector<TagSheetRow> seven;
  for (int i = 1; i <= 7; ++i) {
    seven.push_back({"S" + std::to_string(i), "V13", none});
    seven.push_back({"S" + std::to_string(i), "V16", none});
  }
  // An anonymous device has an empty or blank serial. When a row's tag ID belongs to one, the
  // device takes the row's serial, or is folded into the device that already has it, and all its
  // tag IDs come along. Neither way counts as a creation or an addition, so those cases expect 0
  // and 0. A new serial is appended after the existing devices, and a row's family fills only an
  // empty model: "V16" stays although the sheet says "V13".
  const std::vector<Case> cases = {
      {"families conflict", {}, {{"1234567", "V13", none}, {"1234567", "V16", none}}, {}, 0, 0,
       "metadata_import_tag_sheet cannot merge conflicting Tag Family values for the same serial number: 1234567 -> V13, V16"},
      {"seven conflicting serials", {}, seven, {}, 0, 0,
       "metadata_import_tag_sheet cannot merge conflicting Tag Family values for the same serial number: S1 -> V13, V16, "
       "S2 -> V13, V16, S3 -> V13, V16, S4 -> V13, V16, S5 -> V13, V16, ..."},
      {"same family twice", {}, {{"1", "V13", "A-1"}, {"1", "V13", "A-2"}}, {device("1", "V13", none, {"A-1", "A-2"})}, 1, 2, ""},
      {"duplicate devices named by the sheet", {device("1234567", none, none, {}), device("1234567", none, none, {})},
       {{"1234567", none, "A-1"}}, {}, 0, 0,
       "metadata_import_tag_sheet cannot merge rows for duplicate device serial number(s): 1234567"},
      {"duplicate devices not named", {device("9", none, none, {}), device("9", none, none, {})}, {{"1", none, none}},
       {device("9", none, none, {}), device("9", none, none, {}), device("1", none, none, {})}, 1, 0, ""},
      {"tag known under another serial", {device("1", none, none, {"A-100"})}, {{"2", none, "A-100"}}, {}, 0, 0,
       "metadata_import_tag_sheet cannot assign VUE Tag ID A-100 to serial 2 because it is already assigned to serial "
       "number(s): 1"},
      {"tag known under the same serial", {device("2", none, none, {"A-100"})}, {{"2", none, "A-100"}},
       {device("2", none, none, {"A-100"})}, 0, 0, ""},
      {"one tag, two serials", {}, {{"1", none, "A-100"}, {"2", none, "A-100"}}, {}, 0, 0,
       "metadata_import_tag_sheet cannot assign the same VUE Tag ID to multiple serial numbers: A-100 -> 1, 2"},
      {"anonymous device becomes the serial", {device("", none, none, {"A-100", "A-101"})}, {{"5", none, "A-100"}},
       {device("5", none, none, {"A-100", "A-101"})}, 0, 0, ""},
      {"anonymous device absorbed", {device("5", none, none, {}), device(" ", "V9", "n", {"A-100", "A-101"})},
       {{"5", none, "A-100"}}, {device("5", "V9", "n", {"A-100", "A-101"})}, 0, 0, ""},
      {"absorbed model conflicts", {device("5", "V13", none, {}), device("", "V9", none, {"A-100"})},
       {{"5", none, "A-100"}}, {}, 0, 0, kAbsorb + "A-100 into serial 5 because descriptive fields conflict: Device Model: V13, V9"},
      {"family is not a conflict with a model", {device("5", "V16", none, {})}, {{"5", "V13", "A-1"}},
       {device("5", "V16", none, {"A-1"})}, 0, 1, ""},
      {"row without tag id creates", {}, {{"7", "V13", none}}, {device("7", "V13", none, {})}, 1, 0, ""},
      // The second row meets the device the first row made of A1, whose model differs from A2's.
      {"earlier rows count", {device("", "V9", "x", {"T1"}), device("", "V13", "y", {"T2"})},
       {{"S", none, "T1"}, {"S", none, "T2"}}, {}, 0, 0,
       kAbsorb + "T2 into serial S because descriptive fields conflict: Device Model: V13, V9, Notes: x, y"},
      // The second row's family meets the anonymous device as the document had it, although the first
      // row already made it device S.
      {"a later family against the document as it stood", {device("", "V9", none, {"T"})},
       {{"S", none, "T"}, {"S", "V13", "T"}}, {}, 0, 0,
       kAbsorb + "T into serial S because descriptive fields conflict: Device Model: V13, V9"},
      {"a later family that agrees", {device("", "V9", none, {"T"})}, {{"S", none, "T"}, {"S", "V9", "T"}},
       {device("S", "V9", none, {"T"})}, 0, 0, ""},
      // Gathered ids are checked in byte order: B-2 (serial 8) fails before C-3 (serial 9).
      {"gathered ids in byte order", {device("9", none, none, {"C-3"}), device("8", none, none, {"B-2"}),
                                      device("", none, none, {"T", "C-3", "B-2"})},
       {{"1", none, "T"}}, {}, 0, 0,
       "metadata_import_tag_sheet cannot assign VUE Tag ID B-2 to serial 1 because it is already assigned to serial "
       "number(s): 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpandedMetadataFile document;
    // The merge edits the document in place, so it works on a copy and `c.before` stays available
    // for the comparison after a refusal.
    document.devices = c.before;
    // The table is put together by hand, without a workbook: the rows, a sheet name, the row count
    // and zeros for the remaining summary numbers.
    TagSheetTable table{c.rows, {"Tags", c.rows.size(), 0, 0, 0, 0}};
    auto summary = import_tag_sheet(document, table);
    if (!c.error.empty()) {
      ASSERT_FALSE(summary.has_value());
      EXPECT_EQ(summary.error(), c.error);
      // A refusal must leave no partial merge. In "earlier rows count" the first row alone would
      // succeed and rename a device before the second fails, so this comparison catches changes
      // applied row by row.
      EXPECT_EQ(document.devices, c.before);
      continue;
    }
    ASSERT_TRUE(summary.has_value()) << summary.error();
    // Compares in order as well as content, so it also fixes where new devices and absorbed tag
    // IDs end up.
    EXPECT_EQ(document.devices, c.after);
    EXPECT_EQ(summary->created_device_count, c.created);
    EXPECT_EQ(summary->added_transmitter_id_count, c.added);
    // A second import of the same rows changes nothing.
    auto again = import_tag_sheet(document, table);
    // The document now holds the result of the first import, so every serial and tag ID in the
    // rows is already known. "same family twice" reports 1 device and 2 tag IDs the first time and
    // must report none now.
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(document.devices, c.after);
    // Both counts are unsigned, so one comparison of their sum with zero covers them both.
    EXPECT_EQ(again->created_device_count + again->added_transmitter_id_count, 0u);
  }
}

}  // namespace
}  // namespace corv::metadata_tag_sheet_import
