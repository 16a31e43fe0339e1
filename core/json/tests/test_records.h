/*
 * Plain structs for exercising the codec, followed by the descriptions that tell the codec how to
 * read and write them. The structs sit in the testing namespace, while the specialisations come
 * after it in corv::json, because a template has to be specialised in a namespace that encloses
 * it. A Record ties JSON keys to member pointers, may add flags to a field and sets what happens
 * to unknown keys, so a struct and its Record have to change together. Scope has no Record: its
 * Codec reads and writes a tagged form by hand and leaves only the inner Criteria to a Record.
 */
#pragma once

// Small records shaped like the system's own, described once for the codec tests.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/json/codec.h"

namespace corv::json::testing {

// The JSON spelling does not come from these names but from the Enum specialisation below.
enum class Mode { normal, repair };

// Like the project-open arguments: path required, mode optional, unknown keys skipped.
struct Args {
  std::filesystem::path path;
  std::optional<Mode> mode;
  bool operator==(const Args&) const = default;
};

// Unknown keys refused; three names.
struct Strict {
  std::string name;
  // The scalar members have initial values, so a record that is only default-constructed never
  // holds indeterminate ones.
  bool flag = false;
  std::uint32_t count = 0;
  bool operator==(const Strict&) const = default;
};

// Also used as the nested member of Facts. Its Record gives it a name of its own that differs from
// this one.
struct Pair {
  std::optional<std::string> producer;
  std::vector<std::string> records;
  bool operator==(const Pair&) const = default;
};

// Has no operator==, so two of these cannot be compared whole; a check has to look at the field.
struct Single {
  std::uint64_t only = 0;
};

struct Empty {
  bool operator==(const Empty&) const = default;
};

// Like a file observation: one required field, defaulted and omitted optional members.
struct Observation {
  // The optional members look alike here; what sets them apart is the flags given to them in the
  // Record.
  std::string observed_at;
  std::optional<std::string> last_confirmed_at;
  std::optional<std::string> content_fingerprint;
  std::optional<std::uint64_t> size;
  std::optional<std::string> inspection;
  std::optional<std::string> problem;
  bool operator==(const Observation&) const = default;
};

// Like an inspection result: every field defaulted, a nested record defaulted to its empty form.
struct Facts {
  std::optional<std::string> receiver_serial;
  std::optional<std::int64_t> offset;
  // Held by value, so Facts contains a Pair at all times; its empty form has no producer and no
  // records.
  Pair fathom_csv;
  bool operator==(const Facts&) const = default;
};

// Every value kind the codec supports.
struct Kinds {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // std::size_t can be the very same type as std::uint64_t, so the type cannot tell this member
  // from `u64`; the flag in the Record does.
  std::size_t usize = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
  std::optional<double> maybe_f64;
  // A set drops repeats and iterates in sorted order, so the order and the repeats of a list in
  // the text do not survive a round trip.
  std::set<std::string> tags;
  std::map<std::string, std::uint64_t> counts;
  Value free;
  std::vector<Observation> observations;
  bool operator==(const Kinds&) const = default;
};

// Declared with its version first; value trees put the revision first.
struct StateHeader {
  // In byte order the keys run `accepted_project_revision`, `root`, `schema_version`, which is not
  // the order declared here. That makes the record fit to show which of the two orders an output
  // follows.
  std::uint32_t schema_version = 1;
  std::string accepted_project_revision;
  std::filesystem::path root;
};

// Every member omitted when absent.
struct Provenance {
  std::optional<std::string> file;
  std::optional<std::uint32_t> row;
};

// Holds Provenance directly, in a list and as a map value, so a record whose members may all be
// absent turns up in three kinds of place.
struct Deployment {
  std::string name;
  Provenance source;
  std::vector<Provenance> history;
  std::map<std::string, Provenance> by_key;
};

// An answer that merges another record into its own object.
struct SyncFacts {
  bool syncing = false;
  std::optional<std::string> last_error;
};
// The merged record stands between two ordinary members, so its keys belong in the middle of the
// object rather than at an end.
struct LoadState {
  std::string state;
  SyncFacts sync;
  std::uint32_t files = 0;
};

// A tagged enumeration whose `criteria` variant carries a record, with a hand-written codec.
struct Criteria {
  std::vector<std::string> specific_ids;
  bool operator==(const Criteria&) const = default;
};
// An engaged `criteria` with no ids is not the same as none: the codec below writes the first as
// an object and the second as a plain string.
struct Scope {
  std::optional<Criteria> criteria;  // none: all detected
  bool operator==(const Scope&) const = default;
};

}  // namespace corv::json::testing

namespace corv::json {

// The array takes its length from the entries, so adding an enumerator means adding a variant
// here, with no count to adjust.
template <>
struct Enum<testing::Mode> {
  static constexpr std::array variants = {variant("normal", testing::Mode::normal),
                                          variant("repair", testing::Mode::repair)};
};

// Neither field has a flag, so the difference between the two lies in the member types alone:
// `mode` is a std::optional and `path` is not.
template <>
struct Record<testing::Args> {
  using T = testing::Args;
  static constexpr std::string_view name = "Args";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("path", &T::path), field("mode", &T::mode)};
};

template <>
struct Record<testing::Strict> {
  using T = testing::Strict;
  static constexpr std::string_view name = "Strict";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("name", &T::name), field("flag", &T::flag), field("count", &T::count)};
};

// `name` is free text and need not match the C++ type, so a search for this name does not lead to
// the struct Pair by itself.
template <>
struct Record<testing::Pair> {
  using T = testing::Pair;
  static constexpr std::string_view name = "FathomCsvResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("producer", &T::producer), field("records", &T::records)};
};

template <>
struct Record<testing::Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("only", &testing::Single::only)};
};

// `std::tuple{}` is a tuple with no elements, so code that walks the fields must cope with having
// none, while unknown keys are still refused.
template <>
struct Record<testing::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{};
};

// Optional members appear here with three flag settings: `size` has none, `content_fingerprint`
// and `inspection` are only omitted when absent, and `last_confirmed_at` and `problem` are
// defaulted as well. Changing one flag removes a combination from the tests.
template <>
struct Record<testing::Observation> {
  using T = testing::Observation;
  static constexpr std::string_view name = "ProjectFileObservation";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("observed_at", &T::observed_at),
      field("last_confirmed_at", &T::last_confirmed_at, defaulted | omit_when_absent),
      field("content_fingerprint", &T::content_fingerprint, omit_when_absent),
      field("size", &T::size),
      field("inspection", &T::inspection, omit_when_absent),
      field("problem", &T::problem, defaulted | omit_when_absent),
  };
};

// `defaulted` also stands on `fathom_csv`, which is a nested record and not an optional.
template <>
struct Record<testing::Facts> {
  using T = testing::Facts;
  static constexpr std::string_view name = "InspectionResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("receiver_serial", &T::receiver_serial, defaulted),
                                            field("offset", &T::offset, defaulted),
                                            field("fathom_csv", &T::fathom_csv, defaulted)};
};

// `usize` is the one field with flags. The rest are told apart by their member types, so this
// Record covers the kinds without further hints.
template <>
struct Record<testing::Kinds> {
  using T = testing::Kinds;
  static constexpr std::string_view name = "Kinds";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("u8", &T::u8),       field("u16", &T::u16),
      field("u32", &T::u32),     field("u64", &T::u64),
      field("usize", &T::usize, as_usize | defaulted),
      field("i32", &T::i32),     field("i64", &T::i64),
      field("f64", &T::f64),     field("maybe_f64", &T::maybe_f64),
      field("tags", &T::tags),   field("counts", &T::counts),
      field("free", &T::free),   field("observations", &T::observations),
  };
};

template <>
struct Record<testing::StateHeader> {
  using T = testing::StateHeader;
  static constexpr std::string_view name = "StateHeader";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("schema_version", &T::schema_version),
                                            field("accepted_project_revision", &T::accepted_project_revision),
                                            field("root", &T::root)};
};

// The flags cover only omission and not `defaulted`, unlike the two fields of Observation that
// combine them.
template <>
struct Record<testing::Provenance> {
  using T = testing::Provenance;
  static constexpr std::string_view name = "Provenance";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("file", &T::file, omit_when_absent),
                                            field("row", &T::row, omit_when_absent)};
};

// The member `source` goes by the key `_source`. The key is the string given here, so renaming a
// C++ member leaves the JSON form alone.
template <>
struct Record<testing::Deployment> {
  using T = testing::Deployment;
  static constexpr std::string_view name = "Deployment";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("name", &T::name), field("_source", &T::source),
                                            field("history", &T::history), field("by_key", &T::by_key)};
};

template <>
struct Record<testing::SyncFacts> {
  using T = testing::SyncFacts;
  static constexpr std::string_view name = "SyncFacts";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("syncing", &T::syncing), field("last_error", &T::last_error)};
};

// `flatten` puts the keys of `sync` into the same object as `state` and `files`. The keys of both
// records therefore share one level and must stay distinct: `state`, `syncing`, `last_error`,
// `files`.
template <>
struct Record<testing::LoadState> {
  using T = testing::LoadState;
  static constexpr std::string_view name = "LoadState";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("state", &T::state), field("sync", &T::sync, flatten), field("files", &T::files)};
};

template <>
struct Record<testing::Criteria> {
  using T = testing::Criteria;
  static constexpr std::string_view name = "Criteria";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("specific_ids", &T::specific_ids, defaulted)};
};

// Maps two JSON forms to one optional: the string `"all_detected"` to none, and
// `{"criteria":{...}}` to an engaged value. A tag and its payload are read in two steps, and a
// failure in either is passed on unchanged.
template <>
struct Codec<testing::Scope> {
  static std::expected<testing::Scope, DecodeError> decode(Source& source) {
    // The order counts: index 0 is tested below as `all_detected`, and whatever else is found is
    // read as `criteria`. A third name would need a branch of its own.
    static constexpr std::array<std::string_view, 2> names = {"all_detected", "criteria"};
    auto variant = read_variant(source, names);
    if (!variant) return std::unexpected(variant.error());
    testing::Scope scope;
    if (variant->index == 0) {
      if (auto r = read_unit_payload(source, variant->tag); !r) return std::unexpected(r.error());
      return scope;
    }
    // Filled as a local and moved into the scope only once the payload has been read, so no
    // half-read criteria is returned.
    testing::Criteria criteria;
    if (auto r = read_struct_payload(source, variant->tag, criteria); !r) return std::unexpected(r.error());
    scope.criteria = std::move(criteria);
    return scope;
  }

  static void encode(Sink& sink, const testing::Scope& scope) {
    // Tests whether criteria is present, not whether it lists ids.
    if (!scope.criteria) return sink.string("all_detected");
    sink.begin_object();
    sink.key("criteria");
    // The qualification is needed: inside this struct a plain `encode` finds the static member and
    // hides the function of the namespace.
    json::encode(sink, *scope.criteria);
    sink.end_object();
  }
};

}  // namespace corv::json
