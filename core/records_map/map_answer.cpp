// Summing the aggregation's rows and turning them into the answer's lists, summaries and cuts.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/records_map/records_map.h"
#include "core/records_matrix/wide_int.h"

namespace corv::records_map {
namespace {

using records_matrix::Int128;
using records_matrix::RecordsMapAnimalReceiver;
using records_matrix::RecordsMapSynctagLink;

// Adds up counted rows per station or station pair, then shapes the sums into the map answer's
// sorted, capped lists and summaries. Rows enter through the accumulator, finish_aggregate copies
// its entries out, and fill_map_lists writes them into an answer begun by empty_map_result. That
// order matters: a receiver is kept only if the answer already lists its station. Summaries and
// mapped rows are taken before a list is cut, so they include entries the cut drops. Count sums
// stop at the 64-bit maximum instead of wrapping, which the helper here ensures.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t positive(std::int64_t count) { return count > 0 ? static_cast<std::uint64_t>(count) : 0; }

bool named(const std::optional<std::string>& name) { return name && !name->empty(); }

// count ÷ (span ÷ 1 h), the span taken in 128 bits; 0 when the span is not positive.
double rate_per_hour(std::uint64_t count, const RecordsMapArgs& request) {
  // The cast comes before the subtraction; with two 64-bit operands, a very early start and a very
  // late end would overflow.
  const Int128 span = static_cast<Int128>(request.range_end_micros) - request.range_start_micros;
  if (span <= 0) return 0;
  // 30 detections over two hours, 7,200,000,000 µs, give 30 / 2 = 15.
  return static_cast<double>(count) / (static_cast<double>(span) / 3'600'000'000.0);
}

void fill_links(RecordsMapResult& answer, const RecordsMapArgs& request, const RecordsMapAggregate& aggregate,
                bool pairs_truncated) {
  auto& links = answer.synctag_links;
  for (const auto& link : aggregate.links) {
    // The id keeps the direction, so A->B and B->A are separate links.
    links.push_back({link.source_station + "->" + link.target_station, link.source_station, link.target_station,
                     link.distance_meters, link.count, rate_per_hour(link.count, request)});
    answer.mapped_rows = saturating_add(answer.mapped_rows, link.count);
  }
  // Ordered by source and then target name. The cut below keeps the front of this order, so which
  // links stay depends on names and not on rates.
  std::sort(links.begin(), links.end(), [](const RecordsMapSynctagLink& a, const RecordsMapSynctagLink& b) {
    if (a.source_station != b.source_station) return a.source_station < b.source_station;
    return a.target_station < b.target_station;
  });
  // Taken before the cut, so it can exceed the number of links returned.
  answer.synctag_summary.link_count = links.size();
  for (const auto& link : links) {
    if (std::isfinite(link.rate_per_hour)) {
      answer.synctag_summary.max_rate_per_hour = std::max(answer.synctag_summary.max_rate_per_hour, link.rate_per_hour);
    }
  }
  const bool cut = links.size() > kMaxSynctagLinks;
  if (cut) links.resize(kMaxSynctagLinks);
  // Also set when the caller reports that the pairs were cut, even if this list fits.
  answer.synctag_links_truncated = cut || pairs_truncated;
}

void fill_receivers(RecordsMapResult& answer, const RecordsMapArgs& request, const RecordsMapAggregate& aggregate) {
  // The views point into the names in answer.stations, so that list must not change while the set
  // is in use.
  std::unordered_set<std::string_view> listed;
  for (const auto& station : answer.stations) listed.insert(station.name);
  auto& receivers = answer.animal_receivers;
  for (const auto& [name, count] : aggregate.receivers) {
    // A station the answer does not list is left out of the receivers and of mapped_rows, though
    // total_rows still includes its count.
    if (!listed.contains(name)) continue;
    receivers.push_back({name, count, rate_per_hour(count, request)});
    answer.mapped_rows = saturating_add(answer.mapped_rows, count);
  }
  // Highest count first, with names breaking ties so that the order, and with it the cut, is
  // repeatable. The rates share one time span, so a higher count never has a lower rate.
  std::sort(receivers.begin(), receivers.end(),
            [](const RecordsMapAnimalReceiver& a, const RecordsMapAnimalReceiver& b) {
              if (a.count != b.count) return a.count > b.count;
              return a.station_name < b.station_name;
            });
  auto& summary = answer.animal_summary;
  for (const auto& receiver : receivers) {
    // When the range is not positive the rates are 0: receivers stay in the list, but the summary
    // counts none of them.
    if (receiver.count == 0 || !std::isfinite(receiver.rate_per_hour) || !(receiver.rate_per_hour > 0)) continue;
    ++summary.receiver_count;
    summary.total_rate_per_hour += receiver.rate_per_hour;
    summary.max_rate_per_hour = std::max(summary.max_rate_per_hour, receiver.rate_per_hour);
  }
  if (receivers.size() > kMaxAnimalReceivers) {
    receivers.resize(kMaxAnimalReceivers);
    answer.animal_receivers_truncated = true;
  }
}

}  // namespace

// The total grows before the name is tested, so rows without a station still count there. Rows (A,
// 5), (null, 3) and (A, -2) give a total of 8 and 5 for A.
void RecordsMapAccumulator::add_animal_row(const std::optional<std::string>& station, std::int64_t count) {
  total_ = saturating_add(total_, positive(count));
  if (count < 1 || !named(station)) return;
  auto& entry = receivers_[*station];
  entry = saturating_add(entry, positive(count));
}

void RecordsMapAccumulator::add_synctag_row(const std::optional<std::string>& source,
                                            const std::optional<std::string>& target, double distance_meters,
                                            std::int64_t count) {
  total_ = saturating_add(total_, positive(count));
  // A link needs both names; a row lacking either one has added to the total and nothing else.
  if (count < 1 || !named(source) || !named(target)) return;
  // A new pair starts at count 0 and gets its first count below, so first and later rows take the
  // same path.
  auto [it, inserted] = links_.try_emplace({*source, *target}, AggregatedLink{*source, *target, distance_meters, 0});
  // A finite distance replaces the stored one and a non-finite one does not: NaN then 120 ends as
  // 120, and 120 then NaN stays 120.
  if (std::isfinite(distance_meters)) it->second.distance_meters = distance_meters;
  it->second.count = saturating_add(it->second.count, positive(count));
}

RecordsMapAggregate finish_aggregate(const RecordsMapAccumulator& accumulator, std::string source,
                                     std::optional<std::string> reason) {
  RecordsMapAggregate out;
  for (const auto& [key, link] : accumulator.links()) out.links.push_back(link);
  for (const auto& [name, count] : accumulator.receivers()) out.receivers.emplace_back(name, count);
  out.total_rows = accumulator.total();
  out.aggregation_source = std::move(source);
  out.hour_rollup_fallback_reason = std::move(reason);
  return out;
}

// Sorting by start means each interval need be compared only with the last merged one. (0,10),
// (10,20), (25,30) give (0,20), (25,30): intervals that just touch are joined.
std::vector<Interval> merge_edge_intervals(std::vector<Interval> first, const std::vector<Interval>& second) {
  first.insert(first.end(), second.begin(), second.end());
  std::sort(first.begin(), first.end());
  std::vector<Interval> merged;
  for (const auto& interval : first) {
    if (merged.empty() || interval.first > merged.back().second) {
      merged.push_back(interval);
    } else {
      // The maximum matters for an interval inside the previous one: (0,10) followed by (2,5) must
      // still end at 10.
      merged.back().second = std::max(merged.back().second, interval.second);
    }
  }
  return merged;
}

// Gives the parts of the range before and after inner, in time order; inner is expected to lie
// within the range. Where two ends coincide there is no piece, so zero-length ranges are not
// produced.
std::vector<Interval> outer_edge_ranges(Interval range, Interval inner) {
  std::vector<Interval> out;
  if (range.first < inner.first) out.emplace_back(range.first, inner.first);
  if (inner.second < range.second) out.emplace_back(inner.second, range.second);
  return out;
}

// Starts an answer with its range, stations and viewport but no counts. The outcome is stored as
// the aggregation source and stays there unless fill_map_lists replaces it.
RecordsMapResult empty_map_result(const RecordsMapArgs& request, double distance, ProjectedStations projected,
                                  std::string outcome) {
  RecordsMapResult answer;
  answer.loaded = true;
  answer.range_start_micros = request.range_start_micros;
  answer.range_end_micros = request.range_end_micros;
  answer.neighbor_distance_meters = distance;
  answer.viewport_bounds = projected.viewport;
  answer.stations = std::move(projected.stations);
  answer.aggregation_source = std::move(outcome);
  return answer;
}

// Run this once per answer: the fills append to the lists and add to mapped_rows without clearing
// them first. A mode other than synctag_performance takes the receiver path.
void fill_map_lists(RecordsMapResult& answer, const RecordsMapArgs& request, const RecordsMapAggregate& aggregate,
                    bool pairs_truncated) {
  if (request.mode == RecordsMapMode::synctag_performance) {
    fill_links(answer, request, aggregate, pairs_truncated);
  } else {
    fill_receivers(answer, request, aggregate);
  }
  answer.total_rows = aggregate.total_rows;
  answer.aggregation_source = aggregate.aggregation_source;
  answer.hour_rollup_fallback_reason = aggregate.hour_rollup_fallback_reason;
}

}  // namespace corv::records_map
