// The document's normalisation, the JSON form of a load issue and the save error's text.

#include <limits>

#include "core/settings_store/settings_store.h"

namespace corv::settings_store {
namespace {

// Inclusive lower limit in microseconds: a span of exactly 1,000,000 passes.
constexpr std::int64_t kMinimumRangeMicros = 1'000'000;

bool spans_a_second(const SettingsRangeMicros& range) {
  std::int64_t span = 0;
  // The builtin returns true on overflow, so a range too wide for 64 bits counts as not spanning a
  // second. A plain subtraction would be undefined there. Reversed ends, such as 5 to 0, give -5
  // and fail the comparison.
  return !__builtin_sub_overflow(range.end, range.start, &span) && span >= kMinimumRangeMicros;
}

}  // namespace

UiPreferences UiPreferences::normalized() const {
  UiPreferences copy = *this;
  auto& range = copy.records.selected_range_micros;
  // Drops the whole range and does not widen it; an absent range stays absent. The change is made
  // on the copy, so the caller's object keeps its value.
  if (range && !spans_a_second(*range)) range.reset();
  return copy;
}

std::string SettingsSaveError::to_string() const {
  switch (kind) {
    case Kind::io: return "I/O error: " + detail;
    case Kind::serialize: return "serialize error: " + detail;
    case Kind::lock_poisoned: return "settings save lock poisoned";
  }
  // Reached only if `kind` holds a value outside the enumerators handled above.
  return detail;
}

}  // namespace corv::settings_store

namespace corv::json {

// Calls inside are written `json::encode` because the member function's own name would hide the
// namespace one.
void Codec<settings_store::SettingsLoadIssue>::encode(Sink& sink, const settings_store::SettingsLoadIssue& issue) {
  using namespace settings_store;
  sink.begin_object();
  std::visit(
      [&sink](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        // Written before the branch, so `kind` comes first whatever the alternative.
        sink.key("kind");
        if constexpr (std::is_same_v<K, CorruptJson>) {
          sink.string("corrupt_json");
          sink.key("reason");
          json::encode(sink, kind.reason);
          sink.key("quarantined_to");
          json::encode(sink, kind.quarantined_to);
        } else if constexpr (std::is_same_v<K, UnsupportedVersion>) {
          sink.string("unsupported_version");
          sink.key("version");
          json::encode(sink, kind.version);
          sink.key("quarantined_to");
          json::encode(sink, kind.quarantined_to);
        } else if constexpr (std::is_same_v<K, SettingsIoError>) {
          sink.string("io_error");
          sink.key("reason");
          json::encode(sink, kind.reason);
        } else {
          // Takes whatever alternative is left. A new one without its own branch would land here,
          // and fail to compile unless it has both members below.
          sink.string("quarantine_failed");
          sink.key("underlying");
          json::encode(sink, kind.underlying);
          sink.key("rename_error");
          json::encode(sink, kind.rename_error);
        }
      },
      issue);
  sink.end_object();
}

}  // namespace corv::json
