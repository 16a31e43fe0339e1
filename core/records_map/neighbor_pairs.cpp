// The ordered pairs of stations within the neighbour distance: a sweep over the stations sorted by
// latitude. The latitude band and the longitude window are pre-filters only, both derived from the
// same sphere as the great-circle distance and widened by a margin, so they never drop a pair the
// distance accepts; the great-circle distance decides. Because it is symmetric, each pair is found
// from both of its stations. The band's stations are looked up through rows of latitude, each kept
// in longitude order, so stations strung along one latitude cost a search each rather than a scan
// of the whole line; they are still visited in latitude order.

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "core/records_map/records_map.h"

namespace corv::records_map {
namespace {

constexpr double kRadians = 0.017453292519943295;
constexpr double kEarthRadius = 6'371'008.8;
constexpr double kGreatCircleFactor = 12'742'017.6;  // twice the radius
constexpr double kMetersPerDegree = kEarthRadius * kRadians;
// Relative and absolute widening of the pre-filters against rounding.
constexpr double kRelativeMargin = 1e-6;
constexpr double kAbsoluteMarginDegrees = 1e-9;
constexpr std::size_t kStationCheckStride = 128;
constexpr std::uint64_t kCandidateCheckStride = 2048;

double widened(double degrees) { return degrees * (1 + kRelativeMargin) + kAbsoluteMarginDegrees; }

// Degrees of latitude a pair within `distance` can differ by at most: d ≥ R·|Δφ|.
double latitude_window(double distance) { return widened(distance / kMetersPerDegree); }

// Degrees of longitude (wrapped) a pair within `distance` can differ by at most, when both stations
// lie no further from the equator than `max_abs_latitude`: cos φA · cos φB · sin²(Δλ/2) ≤ h =
// sin²(d / 2R). None when no bound holds (the band reaches a pole).
std::optional<double> longitude_window(double distance, double max_abs_latitude) {
  const double cosine = std::cos(std::min(max_abs_latitude, 90.0) * kRadians);
  if (!(cosine > 1e-6)) return std::nullopt;
  const double sine = std::sin(distance / (2 * kEarthRadius)) / cosine;
  if (!(sine < 1)) return std::nullopt;
  return widened(2 * std::asin(sine) / kRadians);
}

// |λA − λB| folded onto [0, 180].
double wrapped_longitude_gap(double a, double b) {
  double gap = std::fmod(std::abs(a - b), 360.0);
  if (gap > 180) gap = 360 - gap;
  return gap;
}

// Station indices by latitude (IEEE total order), then name.
std::vector<std::size_t> sort_stations_by_latitude(const std::vector<RecordsMapStation>& stations,
                                                   const std::vector<std::size_t>& usable) {
  std::vector<std::size_t> order = usable;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double la = stations[a].latitude;
    const double lb = stations[b].latitude;
    if (la != lb) return la < lb;
    return stations[a].name < stations[b].name;
  });
  return order;
}

// The stations whose name no other station holds.
std::vector<std::size_t> uniquely_named(const std::vector<RecordsMapStation>& stations) {
  std::unordered_map<std::string_view, std::size_t> counts;
  for (const auto& station : stations) ++counts[station.name];
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    if (counts[stations[i].name] == 1) out.push_back(i);
  }
  return out;
}

// Longitude folded onto [-180, 180).
double folded_longitude(double longitude) { return longitude - 360 * std::floor((longitude + 180) / 360); }

// The stations in rows of latitude one band high, each row's stations also ordered by longitude, so
// a station's candidates are looked up in the few rows around its own and, within each, in its
// longitude window: a long east-west line of stations at one latitude costs a search per station,
// not a scan of the whole line. Candidates come back as positions of the latitude order, ascending,
// so the sweep visits them exactly as a scan of the band would.
class LatitudeRows {
 public:
  LatitudeRows(const std::vector<RecordsMapStation>& stations, const std::vector<std::size_t>& order, double height) {
    row_of_position_.reserve(order.size());
    longitude_of_position_.reserve(order.size());
    by_longitude_.reserve(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const double latitude = stations[order[k]].latitude;
      const auto row = static_cast<std::int64_t>(std::clamp(std::floor(latitude / height), -kRowLimit, kRowLimit));
      if (rows_.empty() || rows_.back().row != row) rows_.push_back({row, k, k});
      rows_.back().end = k + 1;
      row_of_position_.push_back(rows_.size() - 1);
      longitude_of_position_.push_back(folded_longitude(stations[order[k]].longitude));
      by_longitude_.push_back({longitude_of_position_.back(), k});
    }
    for (const auto& row : rows_) {
      std::sort(by_longitude_.begin() + static_cast<std::ptrdiff_t>(row.begin),
                by_longitude_.begin() + static_cast<std::ptrdiff_t>(row.end));
    }
  }

  // The positions (ascending) of the stations in the rows next to position k's whose folded
  // longitude lies within `lw` of its own, wrapping at ±180°; every station of those rows when `lw`
  // is none. The rows reach two either side, so rounding at a row's edge drops nothing.
  void candidates(std::size_t k, std::optional<double> lw, std::vector<std::size_t>& out) const {
    out.clear();
    const std::size_t own = row_of_position_[k];
    const std::int64_t row = rows_[own].row;
    const double longitude = longitude_of_position_[k];
    std::array<std::pair<double, double>, 3> spans;
    std::size_t span_count = 0;
    if (!lw || *lw >= 180) {
      spans[span_count++] = {-kWholeCircle, kWholeCircle};
    } else {
      const double reach = *lw + kAbsoluteMarginDegrees;
      spans[span_count++] = {longitude - reach, longitude + reach};
      if (longitude - reach < -180) spans[span_count++] = {longitude - reach + 360, kWholeCircle};
      if (longitude + reach >= 180) spans[span_count++] = {-kWholeCircle, longitude + reach - 360};
    }
    const std::size_t first = own >= 2 ? own - 2 : 0;
    for (std::size_t r = first; r < rows_.size() && r <= own + 2; ++r) {
      if (rows_[r].row < row - 2 || rows_[r].row > row + 2) continue;
      const auto begin = by_longitude_.begin() + static_cast<std::ptrdiff_t>(rows_[r].begin);
      const auto end = by_longitude_.begin() + static_cast<std::ptrdiff_t>(rows_[r].end);
      for (std::size_t s = 0; s < span_count; ++s) {
        const auto [low, high] = spans[s];
        auto it = std::lower_bound(begin, end, low, [](const auto& entry, double value) { return entry.first < value; });
        for (; it != end && it->first <= high; ++it) out.push_back(it->second);
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  static constexpr double kWholeCircle = 1e300;
  static constexpr double kRowLimit = 1e15;
  struct Row {
    std::int64_t row;
    std::size_t begin;  // positions [begin, end) of the latitude order
    std::size_t end;
  };
  std::vector<Row> rows_;
  std::vector<std::size_t> row_of_position_;
  std::vector<double> longitude_of_position_;  // folded
  std::vector<std::pair<double, std::size_t>> by_longitude_;  // (folded longitude, position), per row
};

void sort_neighbor_pairs(std::vector<StationNeighborPair>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const StationNeighborPair& a, const StationNeighborPair& b) {
    if (a.source_station != b.source_station) return a.source_station < b.source_station;
    return a.target_station < b.target_station;
  });
}

}  // namespace

double haversine_meters(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = std::sin((lat2 - lat1) * kRadians / 2);
  const double dlon = std::sin((lon2 - lon1) * kRadians / 2);
  const double h = dlat * dlat + std::cos(lat1 * kRadians) * std::cos(lat2 * kRadians) * dlon * dlon;
  return kGreatCircleFactor * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

double normalize_neighbor_distance(std::optional<double> distance) {
  if (!distance || !std::isfinite(*distance)) return kDefaultNeighborDistance;
  return std::clamp(*distance, 0.0, kMaxNeighborDistance);
}

std::expected<NeighborPairs, RecordsQueryError> neighbor_station_pairs(const std::vector<RecordsMapStation>& stations,
                                                                       double distance, const RequestCheck& check) {
  NeighborPairs out;
  const auto order = sort_stations_by_latitude(stations, uniquely_named(stations));
  const double window = latitude_window(distance);
  const LatitudeRows rows(stations, order, window);
  std::vector<std::size_t> candidates;
  std::uint64_t visited = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k % kStationCheckStride == 0) {
      if (auto current = check(); !current) return std::unexpected(current.error());
    }
    const RecordsMapStation& a = stations[order[k]];
    const auto lw = longitude_window(distance, std::abs(a.latitude) + window);
    rows.candidates(k, lw, candidates);
    for (const std::size_t p : candidates) {
      if (++visited % kCandidateCheckStride == 0) {
        if (auto current = check(); !current) return std::unexpected(current.error());
      }
      const RecordsMapStation& b = stations[order[p]];
      if (b.name == a.name) continue;
      if (!(b.latitude >= a.latitude - window && b.latitude <= a.latitude + window)) continue;
      if (lw && wrapped_longitude_gap(a.longitude, b.longitude) > *lw) continue;
      const double d = haversine_meters(a.latitude, a.longitude, b.latitude, b.longitude);
      if (!(d <= distance)) continue;
      if (out.pairs.size() >= kMaxNeighborPairs) {
        out.truncated = true;
        sort_neighbor_pairs(out.pairs);
        return out;
      }
      out.pairs.push_back({a.name, b.name, d});
    }
  }
  sort_neighbor_pairs(out.pairs);
  return out;
}

}  // namespace corv::records_map
