/*
 * Checks how project_stations picks one position per station for a time range and builds the
 * viewport around usable positions. The small builders at, deployment and day assemble station
 * metadata for January 2024, and project turns two day numbers into microsecond bounds and runs
 * the projection with a check that never fails. Positions carry distinct coordinates, so the
 * latitude in the result reveals which one was chosen. The last test calls project_stations
 * directly to use extreme bounds and a check that fails midway.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records_map/records_map.h"

namespace corv::records_map {
namespace {

using expanded_metadata::HostDeploymentSource;
using expanded_metadata::HostPositionInterval;
using expanded_metadata::PositionSource;
using expanded_metadata::StationDeployment;
using expanded_metadata::StationMetadata;
using Text = std::optional<std::string>;

// Microseconds, the same unit as kJan1 and the range bounds.
constexpr std::int64_t kDay = 86'400'000'000;
// 2024-01-01T00:00:00Z in microseconds.
constexpr std::int64_t kJan1 = 1'704'067'200'000'000;

// Gives UTC text with zero-padded fields: day(5, 22) is "2024-01-05T22:00:00Z".
std::string day(int d, int hour = 0) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-01-%02dT%02d:00:00Z", d, hour);
  return text;
}

// A time left out stays empty, which makes that end of the position open; the deployment's own
// time then applies.
HostPositionInterval at(double lat, double lon, Text start = {}, Text end = {}) {
  HostPositionInterval p;
  p.latitude = lat;
  p.longitude = lon;
  p.start_time = std::move(start);
  p.end_time = std::move(end);
  return p;
}

StationDeployment deployment(Text start, Text end, std::vector<HostPositionInterval> positions) {
  StationDeployment d;
  d.start_time = std::move(start);
  d.end_time = std::move(end);
  d.positions = std::move(positions);
  return d;
}

RequestCheck always_current() {
  return [] { return std::expected<void, RecordsQueryError>{}; };
}

// Range [day a, day b) of January 2024.
ProjectedStations project(const std::vector<StationMetadata>& stations, int a, int b) {
  // Day 1 is kJan1 itself, hence the minus one. project(stations, 4, 8) runs from 4 January 00:00
  // to 8 January 00:00, so its midpoint is 6 January 00:00.
  auto out = project_stations(stations, kJan1 + (a - 1) * kDay, kJan1 + (b - 1) * kDay, always_current());
  EXPECT_TRUE(out.has_value());
  return out.value_or(ProjectedStations{});
}

// One deployment of a single station, the range to project, and the latitude that identifies the
// winning position.
struct ChoiceCase {
  std::string label;
  StationDeployment deployment;
  int range_start_day;
  int range_end_day;
  std::optional<double> chosen_latitude;  // none: the station is not listed
};

TEST(StationPositions, ChoosesOnePositionPerStation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // at fills in both coordinates, so the longitude has to be cleared afterwards.
  HostPositionInterval no_longitude = at(9, 9, day(1), day(10));
  no_longitude.longitude.reset();
  // The start is empty but the source holds text for it. That differs from an open start, which
  // would take the deployment's start and be usable.
  HostPositionInterval source_only = at(7, 7, {}, day(10));
  source_only.source = PositionSource{"Jan 2 2024", {}, {}, {}, {}};
  // For the range 4 to 8 the midpoint is 6 January 00:00. In the nearest case the first position
  // ends 2 hours before it and the second starts 27 hours after it, so the first wins. In the
  // equal case both are 12 hours away and document order decides.
  const std::vector<ChoiceCase> cases = {
      {"midpoint holder wins over an earlier overlapping position",
       deployment(day(1), day(10), {at(1, 0, day(1), day(5)), at(2, 0, day(5), day(10))}), 4, 8, 2},
      {"two holders: the first in document order",
       deployment(day(1), day(10), {at(1, 0, day(1), day(9)), at(2, 0, day(2), day(9))}), 4, 8, 1},
      {"nearest to the midpoint when none holds it",
       deployment(day(1), day(20), {at(1, 0, day(1), day(5, 22)), at(2, 0, day(7, 3), day(20))}), 4, 8, 1},
      {"equal distances keep the earlier",
       deployment(day(1), day(20), {at(1, 0, day(1), day(5, 12)), at(2, 0, day(6, 12), day(20))}), 4, 8, 1},
      {"open start takes the deployment's start", deployment(day(3), day(10), {at(3, 0, {}, day(10))}), 4, 8, 3},
      {"open end takes the deployment's end", deployment(day(1), day(10), {at(3, 0, day(1))}), 4, 8, 3},
      {"a position starting before its deployment is unusable",
       deployment(day(3), day(10), {at(3, 0, day(2), day(10))}), 4, 8, std::nullopt},
      {"a position ending after its deployment is unusable",
       deployment(day(1), day(5), {at(3, 0, day(1), day(6))}), 2, 4, std::nullopt},
      {"a NaN latitude is unusable", deployment(day(1), day(10), {at(nan, 0, day(1), day(10))}), 2, 4, std::nullopt},
      {"a missing longitude is unusable", deployment(day(1), day(10), {no_longitude}), 2, 4, std::nullopt},
      {"a source-only start is unusable", deployment(day(1), day(10), {source_only}), 2, 4, std::nullopt},
      {"an unreadable time is unusable", deployment(day(1), day(10), {at(3, 0, "yesterday", day(10))}), 2, 4,
       std::nullopt},
      {"a reversed deployment is unusable", deployment(day(10), day(1), {at(3, 0)}), 2, 4, std::nullopt},
      {"a deployment outside the range gives no position", deployment(day(10), day(12), {at(3, 0)}), 2, 4,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto out = project({{"S", {c.deployment}}}, c.range_start_day, c.range_end_day);
    // Without a usable position the station is left out altogether, not listed with blank
    // coordinates.
    if (!c.chosen_latitude) {
      EXPECT_TRUE(out.stations.empty());
      continue;
    }
    // Stops here on a wrong count, since the next line reads the first element.
    ASSERT_EQ(out.stations.size(), 1u);
    EXPECT_EQ(out.stations[0].latitude, *c.chosen_latitude);
  }
}

TEST(StationPositions, DeploymentsOfOneStationFollowTheSameRule) {
  // The second deployment holds the midpoint, the first only comes near it.
  const StationMetadata station{"S",
                                {deployment(day(1), day(5), {at(1, 0)}), deployment(day(5), day(10), {at(2, 0)})}};
  // The midpoint is 6 January. The first deployment ends on the 5th, a day short, while the second
  // covers it. Both positions have open ends and take their deployment's times.
  EXPECT_EQ(project({station}, 4, 8).stations.at(0).latitude, 2);
}

TEST(StationPositions, NamesAreTrimmedSortedAndBlankNamesSkipped) {
  const auto d = deployment(day(1), day(10), {at(5, 5)});
  // " b " must be trimmed to match "b", and "a" must move ahead of it. The blank-named station
  // sits at 80, 170, far from the rest, so counting it would show in the viewport.
  const auto out = project({{" b ", {d}}, {"a", {d}}, {"  ", {deployment(day(1), day(10), {at(80, 170)})}}, {"b", {d}}},
                           2, 4);
  ASSERT_EQ(out.stations.size(), 3u);
  EXPECT_EQ(out.stations[0].name, "a");
  EXPECT_EQ(out.stations[1].name, "b");
  EXPECT_EQ(out.stations[2].name, "b");  // a shared name is listed for each station
  ASSERT_TRUE(out.viewport);
  EXPECT_EQ(out.viewport->max_latitude, 5);  // the blank-named station adds nothing
}

TEST(StationPositions, ViewportCoversUsablePositionsOutsideTheRangeToo) {
  // With no times at all this deployment would be open at both ends and usable; the source text
  // set next is what rules it out. Its far-off position would otherwise pull the viewport to -60
  // and -170.
  StationDeployment ignored = deployment({}, {}, {at(-60, -170)});
  ignored.source = HostDeploymentSource{"Jan 1 2024", {}};  // submitted start without canonical value
  const std::vector<StationMetadata> stations = {
      {"A", {deployment(day(1), day(3), {at(10, 20)}), deployment(day(20), day(25), {at(-30, 100)})}},
      {"B", {ignored, deployment(day(1), day(10), {at(std::numeric_limits<double>::infinity(), 0)})}},
  };
  // Only A's first deployment meets the range, yet its second, from 20 to 25 January, still widens
  // the viewport. B has one ruled-out deployment and one infinite latitude, so it is neither
  // listed nor counted in the bounds.
  const auto out = project(stations, 1, 2);
  ASSERT_EQ(out.stations.size(), 1u);
  ASSERT_TRUE(out.viewport);
  EXPECT_EQ(out.viewport->min_latitude, -30);
  EXPECT_EQ(out.viewport->max_latitude, 10);
  EXPECT_EQ(out.viewport->min_longitude, 20);
  EXPECT_EQ(out.viewport->max_longitude, 100);
  // When no position is usable there is no viewport at all, rather than an empty or zero box.
  EXPECT_FALSE(project({{"C", {deployment(day(1), day(2), {at(1, std::nan(""))})}}}, 1, 2).viewport);
}

TEST(StationPositions, RangesAtTheLimitsAndStaleRequests) {
  const std::vector<StationMetadata> stations = {{"A", {deployment({}, {}, {at(1, 2)})}}};
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The width of this range, kMax - kMin, does not fit in 64 signed bits, so a midpoint found by
  // plain subtraction would overflow. The fully open deployment must still be listed.
  auto wide = project_stations(stations, kMin, kMax, always_current());
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->stations.size(), 1u);

  int checks = 0;
  // With 300 stations a run to the end would go on past station 256. The final count of 2
  // therefore also shows that no further check follows a refusal.
  std::vector<StationMetadata> many(300, stations[0]);
  auto stale = project_stations(many, 0, 1, [&]() -> std::expected<void, RecordsQueryError> {
    if (++checks == 2) return std::unexpected(RecordsQueryError::superseded("records_map: superseded by a newer request"));
    return {};
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "records_map: superseded by a newer request");
  EXPECT_EQ(checks, 2);  // before station 0 and before station 128
}

}  // namespace
}  // namespace corv::records_map
