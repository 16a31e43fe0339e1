#pragma once

// Checks that the detail-matrix, bin-detail, summary and map queries apply to a request before they
// touch the records database, and the ranked-summary page size. A failed check is InvalidArgs with
// the command's name in front; such a request draws no token and takes no lease.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/records_query_context/records_query_context.h"

namespace corv::projection {

using records_query_context::RecordsQueryError;

inline constexpr std::uint64_t kMaxBucketCount = 4096;
inline constexpr std::uint32_t kDefaultRankedSummaryLimit = 80;
inline constexpr std::uint32_t kMaxRankedSummaryLimit = 1000;

// start < end, else "{command}: end must exceed start ({start} >= {end})".
std::expected<void, RecordsQueryError> validate_time_range(std::int64_t start, std::int64_t end,
                                                           std::string_view command);
// width > 0, else "{command}: bucket_width_micros must be positive ({width})".
std::expected<void, RecordsQueryError> validate_bucket_width(std::int64_t bucket_width_micros,
                                                             std::string_view command);
// ceil((end - start) / width) <= 4096, else "{command}: bucket_width_micros produces {count} buckets;
// maximum is 4096". Precondition: width > 0 and start < end (the two checks before it).
std::expected<void, RecordsQueryError> validate_bucket_count(std::int64_t start, std::int64_t end,
                                                             std::int64_t bucket_width_micros,
                                                             std::string_view command);
// ceil((end - start) / width), the span taken without overflow. Same precondition.
std::uint64_t bucket_count(std::int64_t start, std::int64_t end, std::int64_t bucket_width_micros);

// The limit, 80 when absent, then at least 1 and at most 1000.
std::uint32_t ranked_summary_limit(std::optional<std::uint32_t> limit);

}  // namespace corv::projection
