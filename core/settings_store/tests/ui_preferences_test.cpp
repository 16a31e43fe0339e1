/*
 * Pins the JSON behaviour of the UI preferences document from outside: how it is written, what is
 * accepted on reading, the exact refusal texts, and what normalisation drops. Reading cases go
 * through `strict`, which parses text and then decodes the value, so a failure at either stage
 * comes back as a string. Writing is checked in two forms, the indented file text and the compact
 * answer text, whose member orders differ. Normalisation is tested on structs directly, because
 * decoding does not apply it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/settings_store/settings_store.h"

namespace corv::settings_store {
namespace {

// The strict reading of "settings_set", from JSON text.
std::expected<UiPreferences, std::string> strict(std::string_view text) {
  // The two failure stages stay distinguishable: a syntax error carries the "parse: " prefix,
  // while a decoding error is passed on bare. The refusal table compares whole messages, so its
  // texts must be valid JSON that fails only at decoding.
  auto value = json::parse(text);
  if (!value) return std::unexpected("parse: " + value.error().display());
  auto decoded = json::from_value<UiPreferences>(*value);
  if (!decoded) return std::unexpected(decoded.error().display());
  return *decoded;
}

// Goes through a JSON value before writing, and the expected text has its members in alphabetical
// order, unlike the file form. The result of `to_value` is dereferenced unchecked, so the
// preferences passed in must be encodable.
std::string answer_form(const UiPreferences& preferences) { return json::compact(*json::to_value(preferences)); }

// Compared byte for byte, so indentation, member order and the absence of a final newline all
// count. Members follow the order of the `fields` tuples in the codec header; reordering a tuple
// or changing a default means changing this text too.
constexpr std::string_view kDefaultFileForm = R"({
  "version": 1,
  "theme": "system",
  "active_tab": null,
  "files": {
    "column_widths": {},
    "auto_size_columns": true,
    "filter": "",
    "sort_column": null,
    "sort_direction": "asc"
  },
  "records": {
    "workspace_layout": {
      "left_width": 260,
      "right_width": 360,
      "left_collapsed": false,
      "right_collapsed": false
    },
    "perspective": "receiver_serial",
    "metric": "detection_rate_per_hour",
    "event_layer_mode": "on",
    "transmitter_id_scope": {
      "mode": "all_detected",
      "criteria": {
        "specific_ids": []
      }
    },
    "overview_scale": "linear",
    "density_palette": "viridis",
    "point_mode_boundary_micros": 600000000,
    "density_map_top_rate": 200,
    "density_map_top_distinct_transmitter_ids": 25,
    "density_map_top_distinct_receiver_serials": 25,
    "selected_range_micros": null,
    "diagnostic_serial": null,
    "right_sidebar_view": "detections_by_full_id"
  }
})";

TEST(UiPreferencesForms, DefaultDocumentInFileAndAnswerForm) {
  EXPECT_EQ(*json::pretty_json(UiPreferences{}), kDefaultFileForm);
  // The same defaults with sorted keys and no whitespace: `active_tab` leads here, whereas
  // `version` leads in the file form.
  EXPECT_EQ(answer_form(UiPreferences{}),
            R"({"active_tab":null,"files":{"auto_size_columns":true,"column_widths":{},"filter":"",)"
            R"("sort_column":null,"sort_direction":"asc"},"records":{"density_map_top_distinct_receiver_serials":25,)"
            R"("density_map_top_distinct_transmitter_ids":25,"density_map_top_rate":200,"density_palette":"viridis",)"
            R"("diagnostic_serial":null,"event_layer_mode":"on","metric":"detection_rate_per_hour",)"
            R"("overview_scale":"linear","perspective":"receiver_serial","point_mode_boundary_micros":600000000,)"
            R"("right_sidebar_view":"detections_by_full_id","selected_range_micros":null,)"
            R"("transmitter_id_scope":{"criteria":{"specific_ids":[]},"mode":"all_detected"},)"
            R"("workspace_layout":{"left_collapsed":false,"left_width":260,"right_collapsed":false,"right_width":360}},)"
            R"("theme":"system","version":1})");
}

// Each value differs from its default, so a member lost in writing or reading would come back as
// the default and break the equality.
TEST(UiPreferencesForms, FileFormReadsBackStrictly) {
  UiPreferences preferences;
  preferences.theme = ThemeSetting::dark;
  preferences.active_tab = ActiveTabSetting::records;
  // Given with `status` first on purpose: the check at the end of the test expects `file_name`
  // first, so the written order is by key and not by insertion.
  preferences.files.column_widths = {{"status", 120}, {"file_name", 300}};
  preferences.files.filter = "  receiver ";
  preferences.files.sort_column = FilesSortColumnSetting::receiver_serial;
  preferences.files.sort_direction = SortDirectionSetting::desc;
  preferences.records.perspective = RecordsPerspectiveSetting::transmitter_animal;
  preferences.records.metric = RecordsMetricSetting::distinct_receiver_serial_count;
  // Surrounding spaces, a near duplicate and an empty string must all survive; nothing is trimmed,
  // merged or dropped on the way.
  preferences.records.transmitter_id_scope = {TransmitterIdScopeModeSetting::criteria, {{" A ", "A", ""}}};
  // The end minus the start overflows 64 bits here, so `normalized()` would drop this range. It
  // must still round-trip, since writing and reading leave that judgement to normalisation.
  preferences.records.selected_range_micros = SettingsRangeMicros{-5, std::numeric_limits<std::int64_t>::max(), "/p"};
  // An empty string is a set value, distinct from the default null, and must not be read back as
  // null.
  preferences.records.diagnostic_serial = "";
  auto text = json::pretty_json(preferences);
  ASSERT_TRUE(text);
  EXPECT_EQ(strict(*text), preferences);
  EXPECT_NE(text->find("\"column_widths\": {\n      \"file_name\": 300,\n      \"status\": 120\n    }"),
            std::string::npos);
}

TEST(UiPreferencesStrictReading, MissingMembersTakeTheirOwnDefaults) {
  // Comparing the expected object with a plain value is false when it holds an error, so a refusal
  // fails these checks as well.
  EXPECT_EQ(strict("{}"), UiPreferences{});
  UiPreferences expected;
  expected.records.workspace_layout.left_width = 300;
  // Defaults apply member by member at each depth: giving `left_width` alone leaves `right_width`
  // at 360 and the rest of `records` untouched.
  EXPECT_EQ(strict(R"({"records": {"workspace_layout": {"left_width": 300}}})"), expected);
  // Unknown members at any level are skipped.
  EXPECT_EQ(strict(R"({"extra": 1, "files": {"x": [1]}, "records": {"transmitter_id_scope": {"y": null}}})"),
            UiPreferences{});
  // Array forms: trailing members may be left off.
  expected = UiPreferences{};
  // Array elements are matched by position in the `fields` tuple, so 3 lands in `version` and
  // "light" in `theme`. The decoder takes a version other than 1 without complaint.
  expected.version = 3;
  expected.theme = ThemeSetting::light;
  EXPECT_EQ(strict(R"([3, "light"])"), expected);
}

TEST(UiPreferencesStrictReading, AcceptedValues) {
  // `check` is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* json;
    void (*check)(const UiPreferences&);
  };
  // An enum may be written as a string or as a map with its name as the single key and null as the
  // value. The last row has an empty check: it only proves that the map form is accepted for a
  // one-variant enum.
  const Case cases[] = {
      {R"({"theme": {"dark": null}})", [](const UiPreferences& p) { EXPECT_EQ(p.theme, ThemeSetting::dark); }},
      {R"({"active_tab": null, "files": {"sort_column": null}})",
       [](const UiPreferences& p) { EXPECT_FALSE(p.active_tab || p.files.sort_column); }},
      {R"({"files": {"sort_column": "filename"}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.files.sort_column, FilesSortColumnSetting::filename); }},
      {R"({"files": {"sort_column": "receiver_serial"}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.files.sort_column, FilesSortColumnSetting::receiver_serial); }},
      {R"({"version": 7})", [](const UiPreferences& p) { EXPECT_EQ(p.version, 7u); }},
      {R"({"records": {"density_map_top_rate": 4294967295, "point_mode_boundary_micros": 123}})",
       [](const UiPreferences& p) {
         // 4294967295 is the largest unsigned 32-bit value; the refusal table shows one more being
         // turned down for a column width.
         EXPECT_EQ(p.records.density_map_top_rate, 4294967295u);
         EXPECT_EQ(p.records.point_mode_boundary_micros, 123);
       }},
      // The boundary is a signed 64-bit number: the whole range is taken, its sign included.
      {R"({"records": {"point_mode_boundary_micros": -1}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.point_mode_boundary_micros, -1); }},
      {R"({"records": {"point_mode_boundary_micros": -9223372036854775808}})",
       [](const UiPreferences& p) {
         EXPECT_EQ(p.records.point_mode_boundary_micros, std::numeric_limits<std::int64_t>::min());
       }},
      {R"({"records": {"point_mode_boundary_micros": 9223372036854775807}})",
       [](const UiPreferences& p) {
         EXPECT_EQ(p.records.point_mode_boundary_micros, std::numeric_limits<std::int64_t>::max());
       }},
      {R"({"records": {"transmitter_id_scope": {"criteria": {"specific_ids": [" A ", "A", ""]}}}})",
       [](const UiPreferences& p) {
         EXPECT_EQ(p.records.transmitter_id_scope.criteria.specific_ids, (std::vector<std::string>{" A ", "A", ""}));
         // Supplying criteria does not switch the mode: the two members are read independently,
         // and the missing one keeps its default.
         EXPECT_EQ(p.records.transmitter_id_scope.mode, TransmitterIdScopeModeSetting::all_detected);
       }},
      {R"({"records": {"selected_range_micros": {"start": 0, "end": 5}}})",
       [](const UiPreferences& p) {
         // `project_root` may be left out and then stays empty, while `start` and `end` are
         // required. The array row below relies on the same rule, with the third element left off.
         EXPECT_EQ(p.records.selected_range_micros, (SettingsRangeMicros{0, 5, std::nullopt}));
       }},
      {R"({"records": {"selected_range_micros": [1, 2]}})",
       [](const UiPreferences& p) { EXPECT_EQ(p.records.selected_range_micros->end, 2); }},
      {R"({"records": {"right_sidebar_view": {"detections_by_full_id": null}}})", [](const UiPreferences&) {}},
  };
  for (const auto& c : cases) {
    auto decoded = strict(c.json);
    // Stops the whole test at the first refused row, because dereferencing a failed result would
    // be undefined. The message, with its call to `error()`, is evaluated only on failure.
    ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
    c.check(*decoded);
  }
}

TEST(UiPreferencesStrictReading, RefusalsNameTheOffendingValue) {
  // Messages are matched in full and carry no path to the member, just the value and what was
  // expected.
  struct Case {
    const char* json;
    const char* message;
  };
  // Neighbouring rows mark the edges. Null is refused for `right_sidebar_view` though `active_tab`
  // accepts it, variant names are case-sensitive, and 9223372036854775808 gets through the parser
  // but not into a signed 64-bit member. An array too short for a required member and one with too
  // many elements give different length messages.
  const Case cases[] = {
      {R"(null)", "invalid type: null, expected struct UiPreferences"},
      {R"({"theme": "blue"})", "unknown variant `blue`, expected one of `light`, `dark`, `system`"},
      {R"({"theme": "Dark"})", "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {R"({"theme": {"dark": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"theme": {"dark": null, "light": null}})", "invalid value: map, expected map with a single key"},
      {R"({"theme": {}})", "invalid value: map, expected map with a single key"},
      {R"({"theme": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"theme": null})", "invalid type: null, expected string or map"},
      {R"({"records": {"right_sidebar_view": null}})", "invalid type: null, expected string or map"},
      {R"({"files": {"column_widths": {"a": 120.5}}})", "invalid type: floating point `120.5`, expected u32"},
      {R"({"files": {"column_widths": {"a": -1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"files": {"column_widths": {"a": 4294967296}}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"files": {"column_widths": []}})", "invalid type: sequence, expected a map"},
      {R"({"files": 5})", "invalid type: integer `5`, expected struct FilesSettings"},
      {R"({"files": {"auto_size_columns": "yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"records": {"point_mode_boundary_micros": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"records": {"transmitter_id_scope": {"criteria": {"specific_ids": [7]}}}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"records": {"selected_range_micros": {"start": 0}}})", "missing field `end`"},
      {R"({"records": {"selected_range_micros": {"end": 0}}})", "missing field `start`"},
      {R"({"records": {"selected_range_micros": [0]}})",
       "invalid length 1, expected struct SettingsRangeMicros with 3 elements"},
      {R"({"records": {"selected_range_micros": {"start": 0.0, "end": 1}}})",
       "invalid type: floating point `0.0`, expected i64"},
      {R"([1, "system", null, {}, {}, 6])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto decoded = strict(c.json);
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_EQ(decoded.error(), c.message) << c.json;
  }
}

TEST(UiPreferencesNormalisation, KeepsOnlyRangesOfASecondOrMore) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t start, end;
    bool kept;
  };
  // The rows cover one microsecond short of a second, exactly a second, a difference that
  // overflows, a reversed range, and a range with a negative start that is still long enough.
  for (const Case c : {Case{0, 999'999, false}, Case{0, 1'000'000, true}, Case{kMin, kMax, false},
                       Case{5, 0, false}, Case{-1'000'000, 0, true}}) {
    UiPreferences preferences;
    preferences.records.selected_range_micros = SettingsRangeMicros{c.start, c.end, "  "};
    preferences.records.point_mode_boundary_micros = 5;  // untouched
    const auto normalized = preferences.normalized();
    EXPECT_EQ(normalized.records.selected_range_micros.has_value(), c.kept) << c.start << " " << c.end;
    EXPECT_EQ(normalized.records.point_mode_boundary_micros, 5);
    // Normalising twice must equal normalising once, so callers may apply it again without
    // changing anything.
    EXPECT_EQ(normalized.normalized(), normalized);
  }
}

}  // namespace
}  // namespace corv::settings_store
