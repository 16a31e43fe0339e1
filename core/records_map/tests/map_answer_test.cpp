/*
 * Checks the parts of the records map that need no database: summing statement rows, merging time
 * intervals, and turning an aggregate into the lists, rates and summaries of an answer. The answer
 * tests build an aggregate by hand, start from empty_map_result and pass both to fill_map_lists,
 * as the numbers can then be worked out on paper. Several cases sit one item past a list limit or
 * at the ends of the integer range, where cutting and overflow show. No state is shared between
 * tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/records_map/records_map.h"

namespace corv::records_map {
namespace {

constexpr std::int64_t kHour = 3'600'000'000;
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// The default range is 12 hours, so an expected rate is the count divided by 12.
RecordsMapArgs request(RecordsMapMode mode, std::int64_t start = 0, std::int64_t end = 12 * kHour) {
  RecordsMapArgs args;
  args.range_start_micros = start;
  args.range_end_micros = end;
  args.mode = mode;
  return args;
}

TEST(MapAccumulator, SumsRowsWithSaturationAndSkipsUnnamedOnes) {
  RecordsMapAccumulator acc;
  acc.add_animal_row("A", 5);
  acc.add_animal_row("A", 0);
  acc.add_animal_row("", 7);             // counts toward the total only
  acc.add_animal_row(std::nullopt, 2);   // likewise
  acc.add_animal_row("B", -3);           // nothing
  // 5 + 0 + 7 + 2 + 0 = 14: the negative count adds nothing, and B gets no entry because its count
  // is below 1.
  EXPECT_EQ(acc.total(), 14u);
  EXPECT_EQ(acc.receivers(), (std::map<std::string, std::uint64_t>{{"A", 5}}));

  RecordsMapAccumulator links;
  // Two of these counts sum to 2^64 − 2, which still fits; the third goes past the limit and must
  // pin the sum at 2^64 − 1 instead of wrapping.
  links.add_synctag_row("A", "B", 400, kMax);
  links.add_synctag_row("A", "B", std::nan(""), kMax);  // a non-finite distance keeps the old one
  links.add_synctag_row("A", "B", 401, kMax);
  links.add_synctag_row("A", "", 1, 9);
  EXPECT_EQ(links.total(), kU64Max);
  const auto& link = links.links().at({"A", "B"});
  EXPECT_EQ(link.count, kU64Max);
  // The latest finite distance wins: 400, then the NaN is ignored, then 401.
  EXPECT_EQ(link.distance_meters, 401);
  EXPECT_EQ(links.links().size(), 1u);
}

TEST(MapIntervals, MergeAndOuterRanges) {
  // Touching intervals join without counting 5 twice, because the first one ends just before it.
  EXPECT_EQ(merge_edge_intervals({{1, 5}}, {{5, 9}}), (std::vector<Interval>{{1, 9}}));
  EXPECT_EQ(merge_edge_intervals({{6, 9}}, {{1, 5}}), (std::vector<Interval>{{1, 5}, {6, 9}}));
  EXPECT_EQ(merge_edge_intervals({{1, 9}}, {{2, 3}}), (std::vector<Interval>{{1, 9}}));
  EXPECT_EQ(outer_edge_ranges({10, 50}, {20, 40}), (std::vector<Interval>{{10, 20}, {40, 50}}));
  EXPECT_EQ(outer_edge_ranges({20, 40}, {20, 40}), std::vector<Interval>{});

}

RecordsMapAggregate links_aggregate(int count) {
  RecordsMapAggregate aggregate;
  // Links are added from the highest name down, so the expected order can only come from sorting.
  // Numbering from 100000 keeps every name the same length, which makes byte order equal numeric
  // order.
  for (int i = count - 1; i >= 0; --i) {
    aggregate.links.push_back({"S" + std::to_string(100000 + i), "T", 300, static_cast<std::uint64_t>(36 + i)});
  }
  // Chosen to differ from the sum of the link counts, so that total_rows and mapped_rows cannot be
  // mistaken for each other.
  aggregate.total_rows = 123;
  aggregate.aggregation_source = "metadata_rollup_plan";
  return aggregate;
}

TEST(MapAnswer, SynctagLinksRatesOrderAndCut) {
  const auto args = request(RecordsMapMode::synctag_performance);
  RecordsMapResult answer = empty_map_result(args, 500, {}, "");
  fill_map_lists(answer, args, links_aggregate(2), false);
  ASSERT_EQ(answer.synctag_links.size(), 2u);
  // Links are ordered by name, not by rate: S100000 comes first with 36 although S100001 has 37.
  EXPECT_EQ(answer.synctag_links[0].id, "S100000->T");
  EXPECT_EQ(answer.synctag_links[0].rate_per_hour, 3.0);  // 36 over 12 hours
  EXPECT_EQ(answer.mapped_rows, 36u + 37u);
  EXPECT_EQ(answer.total_rows, 123u);
  EXPECT_EQ(answer.synctag_summary.link_count, 2u);
  EXPECT_FALSE(answer.synctag_links_truncated);
  EXPECT_EQ(answer.aggregation_source, "metadata_rollup_plan");
  EXPECT_EQ(answer.animal_summary.receiver_count, 0u);

  RecordsMapResult cut = empty_map_result(args, 500, {}, "");
  fill_map_lists(cut, args, links_aggregate(10'001), false);
  EXPECT_EQ(cut.synctag_links.size(), kMaxSynctagLinks);
  EXPECT_TRUE(cut.synctag_links_truncated);
  EXPECT_EQ(cut.synctag_summary.link_count, 10'001u);  // counted before the cut
  EXPECT_EQ(cut.synctag_links.back().source_station, "S109999");
  // The link that was cut, S110000, has the highest count (10,036), so this passes only if the
  // maximum is taken before the cut.
  EXPECT_EQ(cut.synctag_summary.max_rate_per_hour, (36.0 + 10'000) / 12);

  RecordsMapResult pairs_cut = empty_map_result(args, 500, {}, "");
  fill_map_lists(pairs_cut, args, links_aggregate(1), true);
  // One link is far below the limit, so the flag can only come from the truncated pair list.
  EXPECT_TRUE(pairs_cut.synctag_links_truncated);
}

TEST(MapAnswer, AnimalReceiversFilterOrderSummaryAndCut) {
  const auto args = request(RecordsMapMode::animal_detections);
  ProjectedStations projected;
  for (const char* name : {"A", "B", "C", "Z"}) projected.stations.push_back({name, 0, 0});
  RecordsMapAggregate aggregate;
  // The name off-list is not among the projected stations, so its 1000 must reach neither the list
  // nor the sums: 12 + 24 + 12 = 48 rows, or 4 per hour over 12 hours.
  aggregate.receivers = {{"A", 12}, {"B", 24}, {"C", 12}, {"off-list", 1000}};
  RecordsMapResult answer = empty_map_result(args, 500, projected, "");
  fill_map_lists(answer, args, aggregate, false);
  ASSERT_EQ(answer.animal_receivers.size(), 3u);
  // Receivers go by rate, highest first; A and C tie at 1 per hour and fall back to name order.
  EXPECT_EQ(answer.animal_receivers[0].station_name, "B");
  EXPECT_EQ(answer.animal_receivers[1].station_name, "A");
  EXPECT_EQ(answer.animal_receivers[2].station_name, "C");
  EXPECT_EQ(answer.mapped_rows, 48u);
  EXPECT_EQ(answer.animal_summary.receiver_count, 3u);
  EXPECT_EQ(answer.animal_summary.total_rate_per_hour, 4.0);
  EXPECT_EQ(answer.animal_summary.max_rate_per_hour, 2.0);
  EXPECT_TRUE(answer.synctag_links.empty());

  ProjectedStations many;
  RecordsMapAggregate big;
  // One receiver more than the list may hold, all with the same count.
  for (int i = 0; i < 10'001; ++i) {
    const std::string name = "S" + std::to_string(i);
    many.stations.push_back({name, 0, 0});
    big.receivers.emplace_back(name, 1);
  }
  RecordsMapResult cut = empty_map_result(args, 500, many, "");
  fill_map_lists(cut, args, big, false);
  EXPECT_EQ(cut.animal_receivers.size(), kMaxAnimalReceivers);
  EXPECT_TRUE(cut.animal_receivers_truncated);
  EXPECT_EQ(cut.animal_summary.receiver_count, 10'001u);
}

TEST(MapAnswer, RatesOverRangesAtTheLimits) {
  // The widest range the two bounds can express, about 5.1 billion hours, so 10 rows give a rate
  // near 2e-9 per hour. The difference does not fit a signed 64-bit integer.
  const auto args = request(RecordsMapMode::animal_detections, kMin, kMax);
  ProjectedStations projected;
  projected.stations.push_back({"A", 0, 0});
  RecordsMapAggregate aggregate;
  aggregate.receivers = {{"A", 10}};
  RecordsMapResult answer = empty_map_result(args, 500, projected, "");
  fill_map_lists(answer, args, aggregate, false);
  ASSERT_EQ(answer.animal_receivers.size(), 1u);
  // The span taken whole (2^64 − 1 µs), not wrapped to −1.
  EXPECT_DOUBLE_EQ(answer.animal_receivers[0].rate_per_hour, 10 / (18446744073709551615.0 / 3.6e9));
}

}  // namespace
}  // namespace corv::records_map
