/*
 * Turns a request's numbers into a pass or an InvalidArgs error whose text opens with the caller's
 * command name, and settles page sizes. The checks build on each other: the bucket count divides
 * by the width and subtracts one from the span, so the range and width checks have to pass before
 * it. No state is kept between calls.
 */
#include "core/records_query/request_checks.h"

#include <algorithm>
#include <string>

#include "core/records_query/time_arithmetic.h"

namespace corv::projection {

std::expected<void, RecordsQueryError> validate_time_range(std::int64_t start, std::int64_t end,
                                                           std::string_view command) {
  if (start < end) return {};
  return std::unexpected(RecordsQueryError::invalid_args(std::string(command) + ": end must exceed start (" +
                                                         std::to_string(start) + " >= " + std::to_string(end) + ")"));
}

std::expected<void, RecordsQueryError> validate_bucket_width(std::int64_t bucket_width_micros,
                                                             std::string_view command) {
  if (bucket_width_micros > 0) return {};
  return std::unexpected(RecordsQueryError::invalid_args(std::string(command) +
                                                         ": bucket_width_micros must be positive (" +
                                                         std::to_string(bucket_width_micros) + ")"));
}

std::uint64_t bucket_count(std::int64_t start, std::int64_t end, std::int64_t bucket_width_micros) {
  const std::uint64_t span = time_arithmetic::span_micros(start, end);
  // Ceiling division in a form that cannot overflow near 2^64: 0 to 10 by 3 gives 9 / 3 + 1 = 4. A
  // zero span would wrap to a huge value here, and a zero width would divide by zero.
  return (span - 1) / static_cast<std::uint64_t>(bucket_width_micros) + 1;
}

std::expected<void, RecordsQueryError> validate_bucket_count(std::int64_t start, std::int64_t end,
                                                             std::int64_t bucket_width_micros,
                                                             std::string_view command) {
  const std::uint64_t count = bucket_count(start, end, bucket_width_micros);
  if (count <= kMaxBucketCount) return {};
  return std::unexpected(RecordsQueryError::invalid_args(std::string(command) + ": bucket_width_micros produces " +
                                                         std::to_string(count) + " buckets; maximum is " +
                                                         std::to_string(kMaxBucketCount)));
}

std::uint32_t ranked_summary_limit(std::optional<std::uint32_t> limit) {
  // The default is filled in before the clamp, so an absent limit gives 80 while an explicit 0
  // gives 1.
  return std::clamp(limit.value_or(kDefaultRankedSummaryLimit), std::uint32_t{1}, kMaxRankedSummaryLimit);
}

}  // namespace corv::projection
