// Lenient reading of a stored UI preferences document: member by member, each falling back to its
// default when it is missing, of another JSON type or outside its set of accepted values.

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "core/settings_store/settings_store.h"
#include "fcsv/cell_text.h"

namespace corv::settings_store {
namespace {

using json::Value;

// In microseconds, from 1 minute (60'000'000) to 60 minutes (3'600'000'000). The default of
// RecordsSettings has to stay in this list, or a saved default would be refused on reading, though
// with the same result.
constexpr std::array<std::uint64_t, 7> kPointModeBoundaries = {60'000'000,    120'000'000,   300'000'000, 600'000'000,
                                                               900'000'000, 1'800'000'000, 3'600'000'000};
constexpr std::array<std::uint64_t, 5> kTopRates = {50, 100, 200, 500, 1000};
constexpr std::array<std::uint64_t, 10> kTopTransmitterIds = {1, 2, 5, 10, 25, 50, 75, 100, 150, 200};
// Unlike the transmitter list this one lacks 75, so 75 is accepted for transmitters but leaves the
// receiver limit at its default.
constexpr std::array<std::uint64_t, 7> kTopReceiverSerials = {1, 2, 5, 10, 25, 50, 100};

// Null means the member is missing. A member that holds a JSON null gives a pointer, and the type
// checks of the callers turn it away. The pointer refers into `object` and is good only while that
// lives unchanged; callers pass objects only.
const Value* member(const Value& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A JSON integer written without fraction or exponent that is not negative.
std::optional<std::uint64_t> non_negative_integer(const Value* value) {
  // Lets callers pass the result of member() straight in: a missing member and one of the wrong
  // type end the same way.
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Covers a value held as signed that is still zero or more. A number such as 60000000.0 is a
  // float and is refused, although it is whole.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Accepts the full signed 64-bit range. An unsigned value above its maximum is refused instead of
// wrapped: 18446744073709551615 would otherwise turn into -1.
std::optional<std::int64_t> signed_integer(const Value* value) {
  if (!value) return std::nullopt;
  // is_number_integer also holds for unsigned values, so these are excluded here and checked
  // against the limit below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get<std::uint64_t>());
  }
  return std::nullopt;
}

// Leaves `out` as it was unless the value fits, so the default set by the caller's struct
// survives. 4294967296 is refused, where a bare cast would make it 0.
template <class Field>
void read_u32(const Value& object, std::string_view name, Field& out) {
  if (auto n = non_negative_integer(member(object, name)); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    out = static_cast<std::uint32_t>(*n);
  }
}

// `out` changes only for a listed value; there is no rounding to the nearest one. The largest
// choice, 3'600'000'000, still fits 32 bits, so the cast loses nothing for either field type used
// here.
template <class Field, std::size_t N>
void read_choice(const Value& object, std::string_view name, const std::array<std::uint64_t, N>& choices,
                 Field& out) {
  if (auto n = non_negative_integer(member(object, name)); n && std::ranges::find(choices, *n) != choices.end()) {
    out = static_cast<Field>(*n);
  }
}

// Numbers do not count as booleans: a stored 1 leaves the default.
void read_bool(const Value& object, std::string_view name, bool& out) {
  if (const Value* value = member(object, name); value && value->is_boolean()) out = value->get<bool>();
}

// An enumeration member given as the plain text of one of its values.
template <class E>
std::optional<E> enum_value(const Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  for (const auto& v : json::Enum<E>::variants) {
    if (v.name == text) return v.value;
  }
  return std::nullopt;
}

// The text must match a variant exactly, case included, otherwise `out` keeps its default.
template <class E>
void read_enum(const Value& object, std::string_view name, E& out) {
  if (auto parsed = enum_value<E>(member(object, name))) out = *parsed;
}

FilesSettings read_files(const Value& object) {
  FilesSettings files;
  if (const Value* widths = member(object, "column_widths"); widths && widths->is_object()) {
    for (const auto& [key, width] : widths->items()) {
      // Each width is judged alone: a negative, fractional or too large one drops its own key and
      // the others stay.
      if (auto n = non_negative_integer(&width); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
        files.column_widths.emplace(key, static_cast<std::uint32_t>(*n));
      }
    }
  }
  read_bool(object, "auto_size_columns", files.auto_size_columns);
  if (const Value* filter = member(object, "filter"); filter && filter->is_string()) {
    // Taken as stored, surrounding spaces included, unlike the ids and the project root.
    files.filter = filter->get<std::string>();
  }
  // Assigned without a check because the field is optional and empty by default: a missing or
  // unknown column gives the same empty value.
  files.sort_column = enum_value<FilesSortColumnSetting>(member(object, "sort_column"));
  read_enum(object, "sort_direction", files.sort_direction);
  return files;
}

// A bad member costs only itself: left_width 10 with right_width -1 gives 10 and the default 360.
RecordsWorkspaceLayoutSettings read_layout(const Value& object) {
  RecordsWorkspaceLayoutSettings layout;
  read_u32(object, "left_width", layout.left_width);
  read_u32(object, "right_width", layout.right_width);
  read_bool(object, "left_collapsed", layout.left_collapsed);
  read_bool(object, "right_collapsed", layout.right_collapsed);
  return layout;
}

// Strings only, trimmed, non-empty, first appearance kept.
std::vector<std::string> read_specific_ids(const Value& ids) {
  std::vector<std::string> out;
  for (const auto& element : ids) {
    if (!element.is_string()) continue;
    // Trimmed before the comparison, so " A1 " and "A1" count as one id. The search is linear,
    // which makes the whole read quadratic in the number of ids.
    const std::string id(fcsv::trim_white_space(element.get_ref<const std::string&>()));
    if (id.empty() || std::ranges::find(out, id) != out.end()) continue;
    out.push_back(id);
  }
  return out;
}

TransmitterIdScopeSettings read_scope(const Value& object) {
  TransmitterIdScopeSettings scope;
  // Only "criteria" needs a test, since any other text leaves the default all_detected.
  if (const Value* mode = member(object, "mode"); mode && mode->is_string() && *mode == "criteria") {
    scope.mode = TransmitterIdScopeModeSetting::criteria;
  }
  // Read whatever the mode is, so a list of ids survives while the scope is set to all_detected.
  if (const Value* criteria = member(object, "criteria"); criteria && criteria->is_object()) {
    if (const Value* ids = member(*criteria, "specific_ids"); ids && ids->is_array()) {
      scope.criteria.specific_ids = read_specific_ids(*ids);
    }
  }
  return scope;
}

// Kept only when both ends are signed 64-bit integers spanning at least one second.
std::optional<SettingsRangeMicros> read_range(const Value& object) {
  const auto start = signed_integer(member(object, "start"));
  const auto end = signed_integer(member(object, "end"));
  if (!start || !end) return std::nullopt;
  SettingsRangeMicros range{*start, *end, std::nullopt};
  if (const Value* root = member(object, "project_root"); root && root->is_string()) {
    const auto trimmed = fcsv::trim_white_space(root->get_ref<const std::string&>());
    // A blank root counts as none; the range itself is still kept.
    if (!trimmed.empty()) range.project_root = std::string(trimmed);
  }
  // The range passes through a throwaway document so that the rule on its length stays in
  // normalized() alone, shared with saving. From 0 to 999999 comes back empty, from 0 to 1000000
  // is kept.
  UiPreferences holder;
  holder.records.selected_range_micros = range;
  return holder.normalized().records.selected_range_micros;
}

// right_sidebar_view is not read: its enumeration has a single value, which is already the
// default.
RecordsSettings read_records(const Value& object) {
  RecordsSettings records;
  if (const Value* layout = member(object, "workspace_layout"); layout && layout->is_object()) {
    records.workspace_layout = read_layout(*layout);
  }
  read_enum(object, "perspective", records.perspective);
  read_enum(object, "metric", records.metric);
  read_enum(object, "event_layer_mode", records.event_layer_mode);
  if (const Value* scope = member(object, "transmitter_id_scope"); scope && scope->is_object()) {
    records.transmitter_id_scope = read_scope(*scope);
  }
  read_enum(object, "overview_scale", records.overview_scale);
  read_enum(object, "density_palette", records.density_palette);
  read_choice(object, "point_mode_boundary_micros", kPointModeBoundaries, records.point_mode_boundary_micros);
  read_choice(object, "density_map_top_rate", kTopRates, records.density_map_top_rate);
  read_choice(object, "density_map_top_distinct_transmitter_ids", kTopTransmitterIds,
              records.density_map_top_distinct_transmitter_ids);
  read_choice(object, "density_map_top_distinct_receiver_serials", kTopReceiverSerials,
              records.density_map_top_distinct_receiver_serials);
  if (const Value* range = member(object, "selected_range_micros"); range && range->is_object()) {
    records.selected_range_micros = read_range(*range);
  }
  if (const Value* serial = member(object, "diagnostic_serial"); serial && serial->is_string()) {
    // An empty serial is kept as a present, empty string and is not the same as a missing one.
    records.diagnostic_serial = serial->get<std::string>();
  }
  return records;
}

}  // namespace

std::expected<UiPreferences, std::uint32_t> ui_preferences_from_value(const Value& value) {
  UiPreferences preferences;
  if (!value.is_object()) return preferences;
  // Checked before the other members, so a refused document contributes nothing. A version of -1,
  // 1.5 or "2" is no non-negative integer and is passed over, as if it were missing.
  if (auto version = non_negative_integer(member(value, "version")); version && *version != 1) {
    // The minimum is taken in 64 bits before the cast: 99999999999 becomes 4294967295, where a
    // plain cast would give 1215752191.
    return std::unexpected(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*version, std::numeric_limits<std::uint32_t>::max())));
  }
  read_enum(value, "theme", preferences.theme);
  preferences.active_tab = enum_value<ActiveTabSetting>(member(value, "active_tab"));
  if (const Value* files = member(value, "files"); files && files->is_object()) {
    preferences.files = read_files(*files);
  }
  if (const Value* records = member(value, "records"); records && records->is_object()) {
    preferences.records = read_records(*records);
  }
  return preferences;
}

}  // namespace corv::settings_store
