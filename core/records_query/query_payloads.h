/*
 * Holds the plain structs that carry query requests and answers, then the corv::json
 * specialisations that map them to JSON. A struct with fixed keys gets a Record, a table pairing
 * key names with members; TransmitterIdScopeArgs, DiagnosticValues and SharedRows get a Codec
 * because their JSON shape differs from their members. Structs and tables are kept in step by
 * hand, so a new member needs an entry in both halves. Inside the diagnostics answer,
 * DiagnosticValues packs the numbers of one row and SharedRows lets the aggregate rows be shared
 * without a copy.
 */
#pragma once

// The argument and answer records of the records-query commands, with their JSON forms, and the
// transmitter filter `TransmitterIdScopeArgs` that the detection queries and the matrix and map
// commands share. Argument records skip unknown keys; null and an absent key mean "not given".
// Answers are written with every key (absent optionals as null).

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::payloads {

// ---- Transmitter scope ----

struct TransmitterIdCriteria {
  std::vector<std::string> specific_ids;  // as received: may hold blanks and repeats
  bool operator==(const TransmitterIdCriteria&) const = default;
};

// `all_detected` (no criteria) or `criteria` with a list of ids. Read from "all_detected",
// {"all_detected": null} or {"criteria": {"specific_ids": [...]}}; written as "all_detected" or
// {"criteria": {"specific_ids": [...]}}.
struct TransmitterIdScopeArgs {
  std::optional<TransmitterIdCriteria> criteria;  // none: all detected transmitters
  bool operator==(const TransmitterIdScopeArgs&) const = default;

  // The ids trimmed of Unicode white space, blank ones dropped, in request order.
  std::vector<std::string> trimmed_specific_ids() const;
  // The ids of a criteria scope, trimmed, without blanks and repeats, in byte order; none for an
  // absent scope, `all_detected`, or criteria that leave no id.
  static std::optional<std::set<std::string>> specific_id_set(const std::optional<TransmitterIdScopeArgs>& scope);
};

// ---- Arguments ----

struct DetWindowArgs {
  // The two times are plain numbers, while the flags are optional so that "not given" stays
  // distinct from false. No default is picked here; the code that runs the query has to decide
  // what an absent flag means.
  std::int64_t cursor_micros = 0;
  std::int64_t window_micros = 0;
  std::optional<bool> exact_count;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
  std::optional<bool> include_metadata;
};

// Its keys are start_micros and end_micros, without the range_ prefix that the other range
// arguments use.
struct DetRangeSummaryArgs {
  std::int64_t start_micros = 0;
  std::int64_t end_micros = 0;
};

struct DetIdSummaryArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
};

struct EventMarkersArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
};

struct DensityHistogramArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::int64_t bucket_width_micros = 0;
  // Optional because 0 is itself a possible origin, so it could not stand for "not given".
  std::optional<std::int64_t> bucket_origin_micros;
  std::optional<bool> include_received_detections;
  std::optional<bool> include_self_transmissions;
  std::optional<TransmitterIdScopeArgs> transmitter_scope;
};

struct ReceiverDiagnosticsArgs {
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::optional<std::string> serial;
  std::optional<bool> include_aggregate;
};

// Both members are optional, so an empty object decodes and leaves both unset.
struct RecordsQueryCancelArgs {
  std::optional<std::string> family;
  std::optional<std::string> scope;
};

// ---- Answers ----

struct DatasetTimeExtentResult {
  // loaded starts out true here and in the other answers that have it, so code that answers
  // without a loaded dataset must set it to false.
  bool loaded = true;
  std::optional<std::int64_t> min_micros;
  std::optional<std::int64_t> max_micros;
};

// The bounds are optional while count is not: a range without detections can report count 0 with
// null bounds, where a bound of 0 would read as a real time.
struct DetRangeSummaryResult {
  bool loaded = true;
  std::uint64_t count = 0;
  std::optional<std::int64_t> min_micros;
  std::optional<std::int64_t> max_micros;
};

struct DetIdSummaryRow {
  std::string full_id;
  std::uint64_t count = 0;
  bool is_receiver_builtin_transmitter_id = false;
};

struct DetIdSummaryResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::uint64_t total_count = 0;
  std::vector<DetIdSummaryRow> rows;
};

// One detection of a window: an open object keyed by the detection query's columns.
struct DetWindowResult {
  bool loaded = true;
  std::int64_t cursor_micros = 0;
  std::int64_t window_start_micros = 0;
  std::int64_t window_end_micros = 0;
  // Held apart from rows.size(), since the two can differ when capped is set.
  std::uint64_t total_in_window = 0;
  bool capped = false;
  // Rows are free-form JSON values, so a column added to the detection query needs no change to
  // this struct or its Record.
  std::vector<json::Value> rows;
};

// Stores its start alone; the width stands once in the enclosing result. With bucket_width_micros
// 1000, a bucket starting at 5000 spans 5000 to 6000.
struct DensityHistogramBucket {
  std::int64_t start_micros = 0;
  std::uint64_t count = 0;
};

struct DensityHistogramResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::int64_t bucket_width_micros = 0;
  std::vector<DensityHistogramBucket> buckets;
};

struct EventMarker {
  std::string event_type;
  std::int64_t time_micros = 0;
  std::string serial;
  std::optional<std::string> detail;
  std::string source;
  bool operator==(const EventMarker&) const = default;
};

struct EventMarkersResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  bool capped = false;
  std::uint64_t row_cap = 0;
  std::vector<EventMarker> rows;
};

// For a quantity without values, min_value and max_value can stay none and are written as null,
// whereas 0 would look like a measurement.
struct ReceiverDiagnosticsQuantity {
  std::string key;
  std::string label;
  std::optional<double> min_value;
  std::optional<double> max_value;
};

// The numbers of one diagnostics row by quantity, flat: slot i holds the quantity at index i of the
// diagnostics catalogue (`keys`). Written as an object from quantity key to number, keys ascending;
// read back from one, where a key outside the catalogue is refused. A range of millions of rows
// keeps them without a node or a key string per value.
struct DiagnosticValues {
  // Bounded by the width of present: its 8 bits leave room for one more slot, and a ninth needs a
  // wider type there and in the cast in set.
  static constexpr std::size_t kSlots = 7;
  // The position of a key is its slot, so reordering this list changes what code holding slot
  // numbers reads. If kSlots grows without a new key here, the extra entry is an empty view and
  // the code still compiles.
  static constexpr std::array<std::string_view, kSlots> keys = {
      "ambient_temperature_c", "noise_mv", "noise_db", "tilt_deg", "depth_m", "pings", "detections"};
  // The slots in ascending key order, as objects are written.
  static constexpr std::array<std::size_t, kSlots> key_order = [] {
    std::array<std::size_t, kSlots> order{};
    for (std::size_t i = 0; i < kSlots; ++i) order[i] = i;
    // Insertion sort run at compile time: an index moves left while its key is smaller than its
    // left neighbour's. The result is 0, 4, 6, 2, 1, 5, 3, that is ambient_temperature_c, depth_m,
    // detections, noise_db, noise_mv, pings, tilt_deg. Testing j > 0 first keeps order[j - 1]
    // inside the array.
    for (std::size_t i = 1; i < kSlots; ++i) {
      for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    }
    return order;
  }();

  // The slot of a quantity key; none for a key outside the catalogue.
  static constexpr std::optional<std::size_t> slot_of(std::string_view key) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (keys[i] == key) return i;
    }
    return std::nullopt;
  }

  std::uint8_t present = 0;  // bit i: numbers[i] holds a value
  // Zero-filled, but a 0 here means nothing until its bit in present is set; the methods below
  // test has before they read, so a measured 0 stays distinct from a missing number.
  std::array<double, kSlots> numbers{};

  // slot must be below kSlots, as the array access is unchecked; take it from slot_of or from a
  // loop over the slots. Setting a slot again replaces the number and leaves size unchanged.
  void set(std::size_t slot, double value) {
    numbers[slot] = value;
    // The OR is computed in unsigned int, hence the cast back. With present 1 and slot 2, 1 | 4
    // gives 5, so slots 0 and 2 are held.
    present = static_cast<std::uint8_t>(present | (1u << slot));
  }
  // For present 5, slot 2 gives 5 >> 2 = 1 and so true, while slot 1 gives 5 >> 1 = 2, whose low
  // bit is 0, so false.
  bool has(std::size_t slot) const { return (present >> slot) & 1u; }
  bool empty() const { return present == 0; }
  std::size_t size() const { return static_cast<std::size_t>(std::popcount(present)); }
  // The value of a quantity key, when present.
  std::optional<double> find(std::string_view key) const {
    const auto slot = slot_of(key);
    // slot is tested before it is dereferenced, so an unknown key and a known key without a value
    // both give none.
    return slot && has(*slot) ? std::optional(numbers[*slot]) : std::nullopt;
  }
  // Calls `visit(key, value)` for each present value, keys ascending.
  template <class F>
  void each(F&& visit) const {
    // Indexing through key_order gives sorted output without sorting per row: noise_db (slot 2)
    // comes before noise_mv (slot 1).
    for (std::size_t i : key_order) {
      if (has(i)) visit(keys[i], numbers[i]);
    }
  }
  // Written by hand so that numbers in absent slots do not count; a defaulted comparison would
  // look at them too. Doubles compare with !=, so values holding a NaN are not equal even to
  // themselves.
  bool operator==(const DiagnosticValues& other) const {
    if (present != other.present) return false;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (has(i) && numbers[i] != other.numbers[i]) return false;
    }
    return true;
  }
};

struct ReceiverDiagnosticsRow {
  std::int64_t time_micros = 0;
  std::string record_type;
  DiagnosticValues values;
};

// Each side has its own present mask, and nothing here forces the two to match, so check a minimum
// and its maximum separately.
struct ReceiverDiagnosticsAggregateRow {
  std::int64_t time_micros = 0;
  std::string record_type;
  DiagnosticValues min_values;
  DiagnosticValues max_values;
  // Needed when SharedRows of this type are compared, since that compares the vectors element by
  // element.
  bool operator==(const ReceiverDiagnosticsAggregateRow&) const = default;
};

// Rows an answer shares with the cache that keeps them, written as a list: an answer of millions of
// rows is not copied for each request that reads it.
template <class T>
class SharedRows {
 public:
  SharedRows() = default;
  // Not explicit, so a plain vector converts to SharedRows on assignment; a vector passed as an
  // rvalue is moved into the shared storage, not copied.
  SharedRows(std::vector<T> rows) : rows_(std::make_shared<const std::vector<T>>(std::move(rows))) {}
  // Takes a share in rows that another owner, such as a cache, also holds. A null pointer is
  // accepted and acts as an empty list.
  explicit SharedRows(std::shared_ptr<const std::vector<T>> rows) : rows_(std::move(rows)) {}

  // Returns a reference into the shared vector, valid while some owner keeps that vector alive, so
  // do not hold it past this object. The static empty vector covers the null pointer, which lets
  // size, begin and end work without checks of their own; being one object per T, it also gives
  // begin and end iterators of the same vector.
  const std::vector<T>& rows() const {
    static const std::vector<T> none;
    return rows_ ? *rows_ : none;
  }
  std::size_t size() const { return rows().size(); }
  bool empty() const { return rows().empty(); }
  auto begin() const { return rows().begin(); }
  auto end() const { return rows().end(); }
  // No bounds check: i must be below size(), which is 0 for a null pointer.
  const T& operator[](std::size_t i) const { return rows()[i]; }
  // Compares contents, not pointers: two separate copies of equal rows are equal, and a null
  // pointer equals an empty vector.
  bool operator==(const SharedRows& other) const { return rows() == other.rows(); }

 private:
  // The pointee is const, so one holder cannot change through it the rows that another is reading.
  std::shared_ptr<const std::vector<T>> rows_;
};

struct ReceiverDiagnosticsResult {
  bool loaded = true;
  std::int64_t range_start_micros = 0;
  std::int64_t range_end_micros = 0;
  std::vector<std::string> serials;
  std::optional<std::string> selected_serial;
  std::vector<std::string> record_types;
  std::vector<ReceiverDiagnosticsQuantity> quantities;
  // A number of its own, not rows.size(), as the two can differ when rows_sampled is set.
  std::uint64_t row_count = 0;
  std::uint64_t row_cap = 0;
  bool rows_sampled = false;
  std::vector<ReceiverDiagnosticsRow> rows;
  // Copying the result copies rows in full, but for these just the pointer.
  SharedRows<ReceiverDiagnosticsAggregateRow> aggregate_rows;
};

}  // namespace corv::payloads

namespace corv::json {

template <>
struct Record<payloads::TransmitterIdCriteria> {
  using T = payloads::TransmitterIdCriteria;
  static constexpr std::string_view name = "TransmitterIdCriteria";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("specific_ids", &T::specific_ids, defaulted)};
};

template <>
struct Codec<payloads::TransmitterIdScopeArgs> {
  static std::expected<payloads::TransmitterIdScopeArgs, DecodeError> decode(Source& source);
  // Unlike the encoders of the two Codecs below, this one takes the concrete Sink, so its body can
  // stay in the source file.
  static void encode(Sink& sink, const payloads::TransmitterIdScopeArgs& scope);
};

// A member of DetWindowArgs missing from this table would be dropped without an error: its key
// counts as unknown, and unknown keys are skipped.
template <>
struct Record<payloads::DetWindowArgs> {
  using T = payloads::DetWindowArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      field("cursor_micros", &T::cursor_micros), field("window_micros", &T::window_micros),
      field("exact_count", &T::exact_count), field("include_received_detections", &T::include_received_detections),
      field("include_self_transmissions", &T::include_self_transmissions),
      field("transmitter_scope", &T::transmitter_scope), field("include_metadata", &T::include_metadata)};
};

template <>
struct Record<payloads::DetRangeSummaryArgs> {
  using T = payloads::DetRangeSummaryArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("start_micros", &T::start_micros), field("end_micros", &T::end_micros)};
};

template <>
struct Record<payloads::DetIdSummaryArgs> {
  using T = payloads::DetIdSummaryArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
      field("include_received_detections", &T::include_received_detections),
      field("include_self_transmissions", &T::include_self_transmissions),
      field("transmitter_scope", &T::transmitter_scope)};
};

template <>
struct Record<payloads::EventMarkersArgs> {
  using T = payloads::EventMarkersArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros)};
};

template <>
struct Record<payloads::DensityHistogramArgs> {
  using T = payloads::DensityHistogramArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
      field("bucket_width_micros", &T::bucket_width_micros), field("bucket_origin_micros", &T::bucket_origin_micros),
      field("include_received_detections", &T::include_received_detections),
      field("include_self_transmissions", &T::include_self_transmissions),
      field("transmitter_scope", &T::transmitter_scope)};
};

template <>
struct Record<payloads::ReceiverDiagnosticsArgs> {
  using T = payloads::ReceiverDiagnosticsArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields =
      std::tuple{field("range_start_micros", &T::range_start_micros), field("range_end_micros", &T::range_end_micros),
                 field("serial", &T::serial), field("include_aggregate", &T::include_aggregate)};
};

template <>
struct Record<payloads::RecordsQueryCancelArgs> {
  using T = payloads::RecordsQueryCancelArgs;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("family", &T::family), field("scope", &T::scope)};
};

template <>
struct Record<payloads::DatasetTimeExtentResult> {
  using T = payloads::DatasetTimeExtentResult;
  static constexpr std::string_view name = "DatasetTimeExtentResult";
  // Answers refuse unknown keys where arguments skip them, so reading back an answer fails if its
  // writer has a field this table lacks.
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("loaded", &T::loaded), field("min_micros", &T::min_micros),
                                            field("max_micros", &T::max_micros)};
};

template <>
struct Record<payloads::DetRangeSummaryResult> {
  using T = payloads::DetRangeSummaryResult;
  static constexpr std::string_view name = "DetRangeSummaryResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("loaded", &T::loaded), field("count", &T::count),
                                            field("min_micros", &T::min_micros), field("max_micros", &T::max_micros)};
};

template <>
struct Record<payloads::DetIdSummaryRow> {
  using T = payloads::DetIdSummaryRow;
  static constexpr std::string_view name = "DetIdSummaryRow";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("full_id", &T::full_id), field("count", &T::count),
                 field("is_receiver_builtin_transmitter_id", &T::is_receiver_builtin_transmitter_id)};
};

template <>
struct Record<payloads::DetIdSummaryResult> {
  using T = payloads::DetIdSummaryResult;
  static constexpr std::string_view name = "DetIdSummaryResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
                 field("range_end_micros", &T::range_end_micros), field("total_count", &T::total_count),
                 field("rows", &T::rows)};
};

template <>
struct Record<payloads::DetWindowResult> {
  using T = payloads::DetWindowResult;
  static constexpr std::string_view name = "DetWindowResult";
  // The refusal covers the keys of this object; the rows are json::Value, so their columns stay
  // open.
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("cursor_micros", &T::cursor_micros),
                 field("window_start_micros", &T::window_start_micros),
                 field("window_end_micros", &T::window_end_micros), field("total_in_window", &T::total_in_window),
                 field("capped", &T::capped), field("rows", &T::rows)};
};

template <>
struct Record<payloads::DensityHistogramBucket> {
  using T = payloads::DensityHistogramBucket;
  static constexpr std::string_view name = "DensityHistogramBucket";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("start_micros", &T::start_micros), field("count", &T::count)};
};

template <>
struct Record<payloads::DensityHistogramResult> {
  using T = payloads::DensityHistogramResult;
  static constexpr std::string_view name = "DensityHistogramResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
                 field("range_end_micros", &T::range_end_micros),
                 field("bucket_width_micros", &T::bucket_width_micros), field("buckets", &T::buckets)};
};

template <>
struct Record<payloads::EventMarker> {
  using T = payloads::EventMarker;
  static constexpr std::string_view name = "EventMarker";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("event_type", &T::event_type), field("time_micros", &T::time_micros),
                                            field("serial", &T::serial), field("detail", &T::detail),
                                            field("source", &T::source)};
};

template <>
struct Record<payloads::EventMarkersResult> {
  using T = payloads::EventMarkersResult;
  static constexpr std::string_view name = "EventMarkersResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
                 field("range_end_micros", &T::range_end_micros), field("capped", &T::capped),
                 field("row_cap", &T::row_cap), field("rows", &T::rows)};
};

template <>
struct Record<payloads::ReceiverDiagnosticsQuantity> {
  using T = payloads::ReceiverDiagnosticsQuantity;
  static constexpr std::string_view name = "ReceiverDiagnosticsQuantity";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("key", &T::key), field("label", &T::label),
                                            field("min_value", &T::min_value), field("max_value", &T::max_value)};
};

template <>
struct Codec<payloads::DiagnosticValues> {
  static std::expected<payloads::DiagnosticValues, DecodeError> decode(Source& source);
  // Absent quantities are left out of the object instead of being written as null. Values for
  // noise_db and depth_m alone give an object with depth_m first, then noise_db. As a template it
  // is defined here in the header, and it accepts other sink types that offer the same calls.
  template <class S>
  static void encode(S& sink, const payloads::DiagnosticValues& values) {
    sink.begin_object();
    values.each([&](std::string_view key, double value) {
      sink.key(key);
      sink.floating(value);
    });
    sink.end_object();
  }
};

template <class T>
struct Codec<payloads::SharedRows<T>> {
  // Decoding makes a fresh vector with one owner; sharing that existed before encoding is not
  // restored.
  static std::expected<payloads::SharedRows<T>, DecodeError> decode(Source& source) {
    std::vector<T> rows;
    if (auto r = detail::decode_as(source, rows, detail::Context{}); !r) return std::unexpected(r.error());
    return payloads::SharedRows<T>(std::move(rows));
  }
  template <class S>
  static void encode(S& sink, const payloads::SharedRows<T>& rows) {
    detail::encode_as(sink, rows.rows());
  }
};

template <>
struct Record<payloads::ReceiverDiagnosticsRow> {
  using T = payloads::ReceiverDiagnosticsRow;
  static constexpr std::string_view name = "ReceiverDiagnosticsRow";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("time_micros", &T::time_micros),
                                            field("record_type", &T::record_type), field("values", &T::values)};
};

template <>
struct Record<payloads::ReceiverDiagnosticsAggregateRow> {
  using T = payloads::ReceiverDiagnosticsAggregateRow;
  static constexpr std::string_view name = "ReceiverDiagnosticsAggregateRow";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  // min_values and max_values each use the DiagnosticValues Codec, so a key can appear in one
  // object and be missing from the other.
  static constexpr auto fields =
      std::tuple{field("time_micros", &T::time_micros), field("record_type", &T::record_type),
                 field("min_values", &T::min_values), field("max_values", &T::max_values)};
};

template <>
struct Record<payloads::ReceiverDiagnosticsResult> {
  using T = payloads::ReceiverDiagnosticsResult;
  static constexpr std::string_view name = "ReceiverDiagnosticsResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("loaded", &T::loaded), field("range_start_micros", &T::range_start_micros),
      field("range_end_micros", &T::range_end_micros), field("serials", &T::serials),
      field("selected_serial", &T::selected_serial), field("record_types", &T::record_types),
      field("quantities", &T::quantities), field("row_count", &T::row_count), field("row_cap", &T::row_cap),
      field("rows_sampled", &T::rows_sampled), field("rows", &T::rows), field("aggregate_rows", &T::aggregate_rows)};
};

}  // namespace corv::json
