#pragma once

// The five query steps of the matrix commands. Each takes its start instant, checks its request,
// draws a token of its family (before looking at the database, so even an empty answer supersedes
// older requests of the family), answers the empty answer when the context holds no records
// database (for the matrix commands also when it holds no detections), otherwise resolves the
// transmitter scope and runs its builder, records its timing event, and finally drops the answer
// as Blocked "{family}: superseded by a newer project state" when the project state moved on.

#include <expected>

#include "core/records_matrix/matrix_payloads.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_matrix {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;

std::expected<DetailMatrixResult, RecordsQueryError> run_detail_matrix(RecordsQueryContext& context,
                                                                       DetailMatrixArgs request);
std::expected<DetailMatrixRowsResult, RecordsQueryError> run_detail_matrix_rows(RecordsQueryContext& context,
                                                                                DetailMatrixRowsArgs request);
std::expected<RangeSummaryResult, RecordsQueryError> run_range_summary(RecordsQueryContext& context,
                                                                       RangeSummaryArgs request);
std::expected<RankedSummaryResult, RecordsQueryError> run_ranked_summary(RecordsQueryContext& context,
                                                                         RankedSummaryArgs request);
std::expected<BinDetailResult, RecordsQueryError> run_bin_detail(RecordsQueryContext& context, BinDetailArgs request);

}  // namespace corv::records_matrix
