/*
 * Turns the matrix enums into text, builds answers that carry a request's own settings but no
 * measurements, and computes an hourly detection rate. The text comes from the json::Enum tables
 * in the header, so labels and JSON spellings stay the same. The functions share no state and can
 * be called in any order.
 */
#include "core/records_matrix/matrix_payloads.h"
#include "core/records_matrix/wide_int.h"

namespace corv::records_matrix {
namespace {

// Scans the variant table from its start; a value with no entry, such as an integer cast to the
// enum, gives an empty view.
template <class E>
std::string_view enum_text(E value) {
  for (const auto& v : json::Enum<E>::variants) {
    if (v.value == value) return v.name;
  }
  return {};
}

}  // namespace

std::string_view perspective_text(MatrixPerspective perspective) { return enum_text(perspective); }
std::string_view metric_text(MatrixMetric metric) { return enum_text(metric); }
std::string_view mode_text(RankedSummaryMode mode) { return enum_text(mode); }

// Tests by exclusion, so a newly added enumerator counts as metadata unless it is named here.
bool is_metadata_perspective(MatrixPerspective perspective) {
  return perspective != MatrixPerspective::receiver_serial && perspective != MatrixPerspective::transmitter_id;
}

DetailMatrixResult DetailMatrixResult::empty(const DetailMatrixArgs& request, std::vector<std::string> rows) {
  DetailMatrixResult answer;
  answer.range_start_micros = request.range_start_micros;
  answer.range_end_micros = request.range_end_micros;
  answer.bucket_width_micros = request.bucket_width_micros;
  answer.bucket_origin_micros = request.bucket_origin_micros;
  answer.perspective = request.perspective;
  answer.metric = request.metric;
  // The size must be read before the move on the next line takes the contents away.
  answer.row_count = rows.size();
  answer.rows = std::move(rows);
  return answer;
}

RangeSummaryResult RangeSummaryResult::empty(const RangeSummaryArgs& request) {
  RangeSummaryResult answer;
  answer.range_start_micros = request.range_start_micros;
  answer.range_end_micros = request.range_end_micros;
  return answer;
}

RankedSummaryResult RankedSummaryResult::empty(const RankedSummaryArgs& request) {
  RankedSummaryResult answer;
  answer.mode = request.mode;
  return answer;
}

BinDetailResult BinDetailResult::empty(const BinDetailArgs& request) {
  BinDetailResult answer;
  answer.perspective = request.perspective;
  answer.row_id = request.row_id;
  answer.start_micros = request.start_micros;
  answer.end_micros = request.end_micros;
  return answer;
}

double detection_rate_per_hour(std::uint64_t count, std::int64_t start, std::int64_t end) {
  // Widening to Int128 before subtracting keeps far-apart bounds from overflowing 64 bits.
  const double span = static_cast<double>(static_cast<Int128>(end) - start);
  // Reversed bounds give a negative span and so also yield 0.
  if (span < 1) return 0;
  // An hour is 3.6e9 µs: 120 detections over 1,800,000,000 µs are 120 / 0.5 = 240 per hour.
  return static_cast<double>(count) / (span / 3'600'000'000.0);
}

}  // namespace corv::records_matrix
