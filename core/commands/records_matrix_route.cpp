// The matrix commands of the records route: detail_matrix, detail_matrix_rows, range_summary,
// ranked_summary and bin_detail. Each parses its argument record, passes the records gate, runs its
// query step (which makes every decision itself, the case without a records database included),
// confirms that the project state did not move on and serializes the answer.

#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/records_matrix/executors.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::commands {
namespace {

namespace rm = records_matrix;

template <class Args, class Step>
RouteResult run_matrix_command(backend_session::BackendServices& services, std::string_view name,
                                 const std::optional<json::Value>& args, Step step) {
  auto request = parse_args<Args>(name, args);
  if (!request) return std::unexpected(request.error());
  auto context = records_query_context::begin_records_query(services, name);
  if (!context) return std::unexpected(context.error());
  auto answer = step(*context, std::move(*request));
  if (!answer) return std::unexpected(context->command_error(answer.error()));
  if (auto current = context->ensure_state_current(name); !current) return std::unexpected(current.error());
  return answer_record(name, std::move(*answer));
}

}  // namespace

std::optional<RouteResult> records_matrix_route(backend_session::BackendServices& services, std::string_view name,
                                                  const std::optional<json::Value>& args) {
  if (name == "detail_matrix") {
    return run_matrix_command<rm::DetailMatrixArgs>(services, name, args, rm::run_detail_matrix);
  }
  if (name == "detail_matrix_rows") {
    return run_matrix_command<rm::DetailMatrixRowsArgs>(services, name, args, rm::run_detail_matrix_rows);
  }
  if (name == "range_summary") {
    return run_matrix_command<rm::RangeSummaryArgs>(services, name, args, rm::run_range_summary);
  }
  if (name == "ranked_summary") {
    return run_matrix_command<rm::RankedSummaryArgs>(services, name, args, rm::run_ranked_summary);
  }
  if (name == "bin_detail") return run_matrix_command<rm::BinDetailArgs>(services, name, args, rm::run_bin_detail);
  return std::nullopt;
}

}  // namespace corv::commands
