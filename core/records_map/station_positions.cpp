// One position per station for a range, and the viewport over every usable position.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/expanded_metadata/text_forms.h"
#include "core/records_map/records_map.h"
#include "fcsv/cell_text.h"

namespace corv::records_map {
namespace {

using expanded_metadata::HostPositionInterval;
using expanded_metadata::StationDeployment;
using OptionalText = std::optional<std::string>;

// One parsed bound: unbounded, a time in microseconds, or invalid.
struct TimeBound {
  // Unbounded is the default, so a missing text needs no parsing at all. Read micros only when the
  // kind is at; otherwise it is a meaningless 0.
  enum class Kind { unbounded, at, invalid } kind = Kind::unbounded;
  std::int64_t micros = 0;

  bool invalid() const { return kind == Kind::invalid; }
  bool bounded() const { return kind == Kind::at; }
};

// Each distinct trimmed text is parsed once per call.
class TimestampMemo {
 public:
  // Missing or blank text means an open bound, not a bad one; only text that is present but
  // unreadable becomes invalid and disqualifies its deployment or position.
  TimeBound parse(const OptionalText& text) {
    if (!text) return {};
    const std::string_view trimmed = fcsv::trim_white_space(*text);
    if (trimmed.empty()) return {};
    // try_emplace puts in a placeholder and reports whether the text is new, so one lookup serves
    // both cases. Invalid results are kept too and are not parsed again.
    auto [it, inserted] = memo_.try_emplace(std::string(trimmed));
    if (inserted) it->second = parse_fresh(trimmed);
    return it->second;
  }

 private:
  static TimeBound parse_fresh(std::string_view text) {
    auto millis = expanded_metadata::parse_canonical_timestamp(text);
    std::int64_t micros = 0;
    // The canonical form parses to milliseconds. A value past about 9.2e15 ms would overflow when
    // scaled to microseconds, so it becomes invalid instead of wrapping to a wrong time.
    if (!millis || __builtin_mul_overflow(*millis, std::int64_t{1000}, &micros)) {
      return {TimeBound::Kind::invalid, 0};
    }
    return {TimeBound::Kind::at, micros};
  }

  std::unordered_map<std::string, TimeBound> memo_;
};

bool blank(const OptionalText& text) { return !text || fcsv::trim_white_space(*text).empty(); }

// A submitted time that produced no canonical value.
bool source_unparsed(const OptionalText& source_start, const OptionalText& source_end, const OptionalText& start,
                     const OptionalText& end) {
  // Without this test, a start that was submitted but could not be read would leave a blank
  // canonical start, which parse() treats as unbounded, and the interval would silently stretch.
  return (!blank(source_start) && blank(start)) || (!blank(source_end) && blank(end));
}

bool deployment_source_unparsed(const StationDeployment& deployment) {
  if (!deployment.source) return false;
  return source_unparsed(deployment.source->start_time, deployment.source->end_time, deployment.start_time,
                         deployment.end_time);
}

struct Range {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

bool bounds_overlap(TimeBound start, TimeBound end, Range range) {
  // Intervals are half-open: for the range [10, 20), one ending at 10 does not overlap and one
  // starting at 19 does. Callers must reject invalid bounds first, because here they would pass as
  // open ones.
  return (!start.bounded() || start.micros < range.end) && (!end.bounded() || end.micros > range.start);
}

bool deployment_overlaps_range(const StationDeployment& deployment, Range range, TimestampMemo& memo) {
  const TimeBound start = memo.parse(deployment.start_time);
  const TimeBound end = memo.parse(deployment.end_time);
  if (start.invalid() || end.invalid()) return false;
  // An empty deployment (start equal to end) is refused here, while position_interval accepts one.
  // It can therefore still widen the viewport but never supply a station's position.
  if (start.bounded() && end.bounded() && start.micros >= end.micros) return false;
  return bounds_overlap(start, end, range);
}

struct Bounds {
  TimeBound start;
  TimeBound end;
};

// The position's effective interval inside its deployment; none when unusable.
std::optional<Bounds> position_interval(const HostPositionInterval& position, const StationDeployment& deployment,
                                        TimestampMemo& memo) {
  if (position.source && source_unparsed(position.source->start_time, position.source->end_time,
                                         position.start_time, position.end_time)) {
    return std::nullopt;
  }
  const TimeBound deployment_start = memo.parse(deployment.start_time);
  const TimeBound deployment_end = memo.parse(deployment.end_time);
  if (deployment_start.invalid() || deployment_end.invalid()) return std::nullopt;
  if (deployment_start.bounded() && deployment_end.bounded() && deployment_end.micros < deployment_start.micros) {
    return std::nullopt;
  }
  TimeBound start = memo.parse(position.start_time);
  TimeBound end = memo.parse(position.end_time);
  if (start.invalid() || end.invalid()) return std::nullopt;
  // A side the position leaves open takes the deployment's bound, which may itself be open.
  if (!start.bounded()) start = deployment_start;
  if (!end.bounded()) end = deployment_end;
  // This must follow the inheritance: a position starting at 30 with no end, in a deployment [10,
  // 20), gets the end 20 and is unusable.
  if (start.bounded() && end.bounded() && end.micros < start.micros) return std::nullopt;
  // By now start is bounded whenever the deployment's start is, so micros holds a real time. A
  // position reaching outside its deployment is dropped, not clipped: [5, 15) within [10, 20)
  // gives none.
  if (deployment_start.bounded() && start.micros < deployment_start.micros) return std::nullopt;
  if (deployment_end.bounded() && (!end.bounded() || end.micros > deployment_end.micros)) return std::nullopt;
  return Bounds{start, end};
}

bool finite_coordinates(const HostPositionInterval& position) {
  return position.latitude && position.longitude && std::isfinite(*position.latitude) &&
         std::isfinite(*position.longitude);
}

struct PositionChoice {
  double latitude = 0;
  double longitude = 0;
  bool contains_midpoint = false;
  // Time in microseconds from the range midpoint to the nearer end of the interval, not a distance
  // on the ground; 0 when the interval contains the midpoint.
  double distance = 0;
};

// Whether `candidate` replaces `best`: the first containing choice wins, equal distances keep the
// earlier one.
bool better(const PositionChoice& candidate, const std::optional<PositionChoice>& best) {
  if (!best) return true;
  if (best->contains_midpoint) return false;
  if (candidate.contains_midpoint) return true;
  return best->distance > candidate.distance;
}

std::optional<PositionChoice> choose_position(const StationDeployment& deployment, Range range, double midpoint,
                                              TimestampMemo& memo) {
  std::optional<PositionChoice> choice;
  for (const auto& position : deployment.positions) {
    const auto interval = position_interval(position, deployment, memo);
    if (!interval || !finite_coordinates(position)) continue;
    // A zero-length interval passes position_interval, and bounds_overlap would accept [15, 15)
    // inside [10, 20), yet it covers no instant, so it is skipped here.
    if (interval->start.bounded() && interval->end.bounded() && interval->start.micros >= interval->end.micros) {
      continue;
    }
    if (!bounds_overlap(interval->start, interval->end, range)) continue;
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Infinities stand for open ends, so the containment test needs no special cases and min()
    // below picks the finite side.
    const double lo = interval->start.bounded() ? static_cast<double>(interval->start.micros) : -kInfinity;
    const double hi = interval->end.bounded() ? static_cast<double>(interval->end.micros) : kInfinity;
    PositionChoice candidate{*position.latitude, *position.longitude, lo <= midpoint && midpoint < hi, 0};
    // With the midpoint at 15, [10, 12) is 3 away and [17, 20) is 2 away, so the second wins. An
    // interval ending exactly at 15 does not contain it but has distance 0.
    if (!candidate.contains_midpoint) candidate.distance = std::min(std::abs(midpoint - lo), std::abs(midpoint - hi));
    if (better(candidate, choice)) choice = candidate;
  }
  return choice;
}

void extend_viewport(const StationDeployment& deployment, std::optional<RecordsMapViewportBounds>& viewport,
                     TimestampMemo& memo) {
  // The range plays no part here: positions from other times count too, so the viewport stays the
  // same whichever range is asked for.
  for (const auto& position : deployment.positions) {
    if (!finite_coordinates(position) || !position_interval(position, deployment, memo)) continue;
    const double lat = *position.latitude;
    const double lon = *position.longitude;
    if (!viewport) {
      // The first usable position seeds the box, so no made-up origin gets into it, and the
      // viewport stays empty when there is no usable position.
      viewport = RecordsMapViewportBounds{lat, lon, lat, lon};
      continue;
    }
    viewport->min_latitude = std::min(viewport->min_latitude, lat);
    viewport->min_longitude = std::min(viewport->min_longitude, lon);
    viewport->max_latitude = std::max(viewport->max_latitude, lat);
    viewport->max_longitude = std::max(viewport->max_longitude, lon);
  }
}

}  // namespace

std::expected<ProjectedStations, RecordsQueryError> project_stations(
    const std::vector<expanded_metadata::StationMetadata>& stations, std::int64_t range_start,
    std::int64_t range_end, const RequestCheck& check) {
  ProjectedStations out;
  // Shared by all stations of the call; the viewport and the choice read the same texts, so each
  // deployment's bounds come up several times.
  TimestampMemo memo;
  const Range range{range_start, range_end};
  // Both ends become doubles before the subtraction, because end minus start can overflow a signed
  // 64-bit integer for extreme ranges.
  const double midpoint =
      static_cast<double>(range_start) + (static_cast<double>(range_end) - static_cast<double>(range_start)) * 0.5;
  for (std::size_t index = 0; index < stations.size(); ++index) {
    if (index % 128 == 0) {
      if (auto current = check(); !current) return std::unexpected(current.error());
    }
    const auto& station = stations[index];
    const std::string_view name = fcsv::trim_white_space(station.name);
    // A station without a name is left out of the viewport as well as the list.
    if (name.empty()) continue;
    std::optional<PositionChoice> best;
    for (const auto& deployment : station.deployments) {
      if (deployment_source_unparsed(deployment)) continue;
      // This has to come before the overlap test, or deployments outside the range would drop out
      // of the viewport.
      extend_viewport(deployment, out.viewport, memo);
      if (!deployment_overlaps_range(deployment, range, memo)) continue;
      auto candidate = choose_position(deployment, range, midpoint, memo);
      // The same rule as within a deployment now compares the winners of different deployments, so
      // on a tie the deployment listed first stays.
      if (candidate && better(*candidate, best)) best = candidate;
    }
    // Stations sharing a name each get their own entry; nothing is merged here, and the stable
    // sort below keeps them in document order.
    if (best) out.stations.push_back({std::string(name), best->latitude, best->longitude});
  }
  std::stable_sort(out.stations.begin(), out.stations.end(),
                   [](const RecordsMapStation& a, const RecordsMapStation& b) { return a.name < b.name; });
  return out;
}

}  // namespace corv::records_map
