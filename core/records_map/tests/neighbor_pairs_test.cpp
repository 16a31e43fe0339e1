/*
 * Checks neighbor_station_pairs mainly by holding its result against brute_force, a slow all-pairs
 * search over the same stations. Stations come from literals or from offset, which places a point
 * at a chosen distance so that pairs land on either side of the threshold. The sweep helper runs
 * the search with a request check that never fails; the stale-request test passes its own check
 * instead. Pair lists are compared as ordered vectors, so both searches must agree on order as
 * well as content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/records_map/records_map.h"

namespace corv::records_map {
namespace {

using Pairs = std::vector<StationNeighborPair>;

RequestCheck always_current() {
  return [] { return std::expected<void, RecordsQueryError>{}; };
}

// On an error the expectation fails but the test goes on with an empty result, so callers can read
// pairs without touching a missing value.
NeighborPairs sweep(const std::vector<RecordsMapStation>& stations, double distance) {
  auto out = neighbor_station_pairs(stations, distance, always_current());
  EXPECT_TRUE(out.has_value());
  return out.value_or(NeighborPairs{});
}

// Every ordered pair of distinct, uniquely held names within the distance, by comparing all pairs.
Pairs brute_force(const std::vector<RecordsMapStation>& stations, double distance) {
  Pairs out;
  for (const auto& a : stations) {
    for (const auto& b : stations) {
      // Skips a station paired with itself as well as two stations sharing a name.
      if (a.name == b.name) continue;
      // Counts the holders of a name by scanning the whole list for each pair, so the cost is
      // cubic; keep the station sets to a few hundred.
      auto held = [&](const std::string& name) {
        return std::count_if(stations.begin(), stations.end(), [&](const auto& s) { return s.name == name; });
      };
      if (held(a.name) > 1 || held(b.name) > 1) continue;
      const double d = haversine_meters(a.latitude, a.longitude, b.latitude, b.longitude);
      // The limit is inclusive, which is what lets two stations on one point pair at distance 0.
      if (d <= distance) out.push_back({a.name, b.name, d});
    }
  }
  // Names sort as text, so "S10" comes before "S2"; the result under test must use the same order.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
    return std::tie(x.source_station, x.target_station) < std::tie(y.source_station, y.target_station);
  });
  return out;
}

// A point `meters` from (lat, lon) due north (bearing 0) or due east along the great circle.
RecordsMapStation offset(std::string name, double lat, double lon, double meters, bool north) {
  // k turns degrees into radians, and delta is the angle at the earth's centre: 500 m gives about
  // 0.0000785 rad, or 0.0045 degrees. The radius must agree with the one in haversine_meters, or
  // points meant for the threshold would miss it.
  constexpr double k = 0.017453292519943295;
  const double delta = meters / 6'371'008.8;
  // Nothing folds a latitude back past the pole, so callers must start far enough below 90.
  if (north) return {std::move(name), lat + delta / k, lon};
  const double phi = lat * k;
  // A great circle that leaves due east bends towards the equator, so the latitude changes too;
  // keeping lat fixed would give a slightly wrong distance.
  const double lat2 = std::asin(std::sin(phi) * std::cos(delta));
  const double lon2 = lon + std::atan2(std::sin(delta) * std::cos(phi), std::cos(delta) - std::sin(phi) * std::sin(lat2)) / k;
  // Moving east can only pass +180, so one wrap is enough: 180.002 becomes -179.998.
  return {std::move(name), lat2 / k, lon2 > 180 ? lon2 - 360 : lon2};
}

TEST(NeighborPairs, HaversineGivesKnownDistances) {
  // One degree of latitude pins the earth radius. The next case spans 0.02 degrees across the
  // antimeridian at 60 degrees north, where a degree of longitude is half as long: 0.02 × 111,195
  // / 2 = 1,111.95 m.
  EXPECT_NEAR(haversine_meters(0, 0, 1, 0), 111'195.08, 0.01);
  EXPECT_NEAR(haversine_meters(60, 179.99, 60, -179.99), 1'111.95, 0.01);
  EXPECT_EQ(haversine_meters(10, 20, 10, 20), 0);
}

TEST(NeighborPairs, EqualsBruteForceOnRandomSetsWithPairsAtTheThreshold) {
  std::mt19937_64 random(7);
  const double distance = 500;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<RecordsMapStation> stations;
    // Every fourth round lies near the north pole, where meridians crowd together. The 89.99 cap
    // leaves room for the largest northward shift of 0.006 degrees.
    std::uniform_real_distribution<double> lat_of(round % 4 == 0 ? 84.0 : -80.0, round % 4 == 0 ? 89.99 : 80.0);
    std::uniform_real_distribution<double> lon_of(-180.0, 180.0);
    // 0.006 degrees is about 667 m, so these shifts fall on both sides of 500 m.
    std::uniform_real_distribution<double> near(-0.006, 0.006);
    // The counter keeps names unique within a round; a repeated name would drop its stations from
    // the expected pairs.
    int n = 0;
    auto name = [&] { return "S" + std::to_string(n++); };
    for (int i = 0; i < 60; ++i) {
      const double lat = lat_of(random);
      // Around ±180° in every fourth station.
      const double lon = i % 4 == 0 ? (i % 8 == 0 ? 179.999 : -179.999) : lon_of(random);
      stations.push_back({name(), lat, lon});
      stations.push_back({name(), lat + near(random), lon});
      // Pairs just inside and just outside the distance, north-south and east-west.
      for (bool north : {true, false}) {
        // A factor of 1e-9 on 500 m is half a micrometre. Rounding at that scale does no harm to
        // the test, because brute_force decides with haversine_meters which pairs count.
        stations.push_back(offset(name(), lat, lon, distance * (1 - 1e-9), north));
        stations.push_back(offset(name(), lat, lon, distance * (1 + 1e-9), north));
      }
    }
    const auto expected = brute_force(stations, distance);
    const auto found = sweep(stations, distance);
    // Six stations per cluster give at most 30 ordered pairs, so 60 separate clusters stay at
    // 1,800, well under the cap. A truncated list could not be compared with the full one.
    EXPECT_FALSE(found.truncated);
    ASSERT_EQ(found.pairs.size(), expected.size());
    EXPECT_EQ(found.pairs, expected);
  }
}

// Layouts that put many stations into one latitude band: the sweep's row index must still find
// every pair and only those.
TEST(NeighborPairs, EqualsBruteForceOnLinesAlongOneLatitudeAndDenseClusters) {
  // The distance is both the spacing along the line and the search limit, so consecutive stations
  // sit right at the threshold.
  struct Layout {
    std::string label;
    double latitude;
    double start_longitude;
    double distance;
    int stations;
  };
  const std::vector<Layout> layouts = {
      {"equator, across the antimeridian", 0, 179.9, 500, 120},
      {"70 degrees north, across the antimeridian", 70, 179.95, 500, 120},
      {"near the pole", 89.995, -179.0, 500, 60},
      {"distance 0", -33, 20, 0, 40},
      {"100 km", -10, 178, 100'000, 90},
  };
  std::mt19937_64 random(11);
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    std::vector<RecordsMapStation> stations;
    RecordsMapStation previous{"L0", layout.latitude, layout.start_longitude};
    stations.push_back(previous);
    std::uniform_real_distribution<double> jitter(-1e-9, 1e-9);
    for (int i = 1; i < layout.stations; ++i) {
      // Alternately just inside and just outside the distance east of the previous station, some
      // stacked on the same point, a few a band's height to the north.
      const double step = i % 7 == 0 ? 0 : layout.distance * (i % 2 == 0 ? 1 - 1e-9 : 1 + 1e-9);
      RecordsMapStation next = offset("L" + std::to_string(i), previous.latitude, previous.longitude, step, false);
      // Dividing by metres per degree turns the distance into a latitude step, and the jitter puts
      // it a hair above or below the limit. Later stations continue from the raised latitude, so
      // the line climbs in steps.
      if (i % 5 == 0) next.latitude += layout.distance / 111'195.0 * (1 + jitter(random));
      stations.push_back(next);
      previous = next;
    }
    const auto found = sweep(stations, layout.distance);
    EXPECT_FALSE(found.truncated);
    EXPECT_EQ(found.pairs, brute_force(stations, layout.distance));
  }
}

TEST(NeighborPairs, PairsAcrossTheAntimeridianComeInBothDirections) {
  // E and W are 0.002 degrees apart, about 219 m at this latitude, though their longitudes differ
  // by 359.998 as plain numbers.
  const std::vector<RecordsMapStation> stations = {{"E", 10, 179.999}, {"W", 10, -179.999}, {"far", 10, 0}};
  const auto found = sweep(stations, 500);
  ASSERT_EQ(found.pairs.size(), 2u);
  EXPECT_EQ(found.pairs[0].source_station, "E");
  EXPECT_EQ(found.pairs[1].source_station, "W");
  EXPECT_EQ(found.pairs[0].distance_meters, found.pairs[1].distance_meters);
}

TEST(NeighborPairs, DistanceZeroNamesAndSmallSets) {
  // C lies about a centimetre east of A and B, enough to be left out at distance 0.
  const std::vector<RecordsMapStation> stations = {
      {"A", 1, 1}, {"B", 1, 1}, {"C", 1, 1.0000001}, {"D", 5, 5}, {"D", 5, 5}, {"E", 5, 5}};
  const auto zero = sweep(stations, 0);
  EXPECT_EQ(zero.pairs, (Pairs{{"A", "B", 0}, {"B", "A", 0}}));  // shared "D" never pairs, not even with E
  EXPECT_TRUE(sweep({}, 500).pairs.empty());
  EXPECT_TRUE(sweep({{"A", 1, 1}}, 500).pairs.empty());
  EXPECT_TRUE(sweep({{"A", 1, 1}, {"A", 1, 1}}, 500).pairs.empty());
}

TEST(NeighborPairs, StationsFourHundredMetresApart) {
  const std::vector<RecordsMapStation> stations = {{"A", 45, 10}, offset("B", 45, 10, 400, false)};
  // One close pair counts twice, once from each end.
  EXPECT_EQ(sweep(stations, 500).pairs.size(), 2u);
  EXPECT_TRUE(sweep(stations, 300).pairs.empty());
}

TEST(NeighborPairs, KeepsTheFirstTenThousandInSweepOrder) {
  // 101 stations at one point: 101 × 100 = 10,100 ordered pairs.
  std::vector<RecordsMapStation> stations;
  // Counting from 1000 keeps every name at four digits, so text order equals numeric order.
  for (int i = 0; i < 101; ++i) stations.push_back({"S" + std::to_string(1000 + i), 0, 0});
  const auto found = sweep(stations, 10);
  EXPECT_TRUE(found.truncated);
  ASSERT_EQ(found.pairs.size(), kMaxNeighborPairs);
  // Sweep order visits sources by name (equal latitudes): the last source, S1100, lost every pair.
  EXPECT_EQ(found.pairs.back().source_station, "S1099");
  EXPECT_TRUE(std::is_sorted(found.pairs.begin(), found.pairs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.source_station, a.target_station) < std::tie(b.source_station, b.target_station);
  }));
}

TEST(NeighborPairs, StaleRequestStopsTheSweep) {
  std::vector<RecordsMapStation> stations;
  // Stations stand about 0.11 m apart, so each has many neighbours within 10 m and the sweep has
  // enough work to reach a third check.
  for (int i = 0; i < 1000; ++i) stations.push_back({"S" + std::to_string(i), 0, i * 1e-6});
  int checks = 0;
  auto out = neighbor_station_pairs(stations, 10, [&]() -> std::expected<void, RecordsQueryError> {
    // The first two checks pass, so the refusal arrives while the sweep is under way; its error
    // must come back instead of a partial list.
    if (++checks == 3) return std::unexpected(RecordsQueryError::superseded("records_map: superseded by a newer request"));
    return {};
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, RecordsQueryError::Kind::superseded);
}

TEST(NeighborPairs, NormalizesTheDistance) {
  const double nan = std::nan("");
  // A missing or non-finite distance becomes 500, a negative one 0, and one above 100,000 is cut
  // to that; other values pass unchanged.
  const std::vector<std::pair<std::optional<double>, double>> cases = {
      {std::nullopt, 500}, {nan, 500}, {INFINITY, 500}, {-5, 0}, {250000, 100000}, {42.5, 42.5}};
  for (const auto& [given, used] : cases) EXPECT_EQ(normalize_neighbor_distance(given), used);
}

}  // namespace
}  // namespace corv::records_map
