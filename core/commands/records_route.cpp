// The records route: load status, query cancellation, and the records queries, each through the
// same sequence: parse the arguments, pass the records gate (which builds the query context), build
// the detection filter where the command has one, run the query, check that the project state did
// not move while it ran, serialise. The five matrix commands are served by records_matrix_route; the
// records map is not served by this build yet.

#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/records_query/query_payloads.h"
#include "core/records_query/query_scope.h"
#include "core/records_query/records_queries.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::commands {
namespace {

using records_query_context::RecordsQueryContext;
using records_query_context::RecordsQueryError;

// Drops the answer when the project state moved since the gate; else the answer record, written
// in the form the caller asks for.
template <class T>
RouteResult finish_query(std::string_view command, const RecordsQueryContext& context, T answer) {
  if (auto current = context.ensure_state_current(command); !current) return std::unexpected(current.error());
  return answer_record(command, std::move(answer));
}

template <class T>
RouteResult finish_query(std::string_view command, const RecordsQueryContext& context,
                         std::expected<T, RecordsQueryError> answer) {
  if (!answer) return std::unexpected(context.command_error(answer.error()));
  return finish_query(command, context, std::move(*answer));
}

std::expected<RecordsQueryContext, CommandError> gate(backend_session::BackendServices& services,
                                                      std::string_view command) {
  return records_query_context::begin_records_query(services, command);
}

// Parses the record, passes the gate and hands both to `run`, which answers the query's result.
template <class Args, class Run>
RouteResult run_query(backend_session::BackendServices& services, std::string_view command,
                        const std::optional<json::Value>& value, Run run) {
  auto args = parse_args<Args>(command, value);
  if (!args) return std::unexpected(args.error());
  auto context = gate(services, command);
  if (!context) return std::unexpected(context.error());
  return finish_query(command, *context, run(*context, *args));
}

template <class Args>
query::RecordsDetectionFilter filter_of(const Args& args) {
  return query_scope::records_filter_from_args(args.include_received_detections, args.include_self_transmissions,
                                               args.transmitter_scope);
}

CommandResult cancel(backend_session::BackendServices& services, const std::optional<json::Value>& value) {
  constexpr std::string_view command = "records_query_cancel";
  auto args = parse_args<payloads::RecordsQueryCancelArgs>(command, value);
  if (!args) return std::unexpected(args.error());
  if (args->scope == "dataset_explorer") {
    const auto token = services.cancel_dataset_explorer_queries();
    return json::Value{{"canceled", true}, {"request_token", token}, {"scope", "dataset_explorer"}};
  }
  if (!args->family) return std::unexpected(CommandError::invalid_args("records_query_cancel: expected family or scope"));
  const auto family = records_query_runtime::family_from_name(*args->family);
  if (!family) {
    return std::unexpected(CommandError::invalid_args("records_query_cancel: unknown family `" + *args->family + "`"));
  }
  const auto token = services.cancel_records_query_family(*family);
  return json::Value{{"canceled", true},
                     {"family", std::string(records_query_runtime::family_name(*family))},
                     {"request_token", token}};
}

}  // namespace

RouteResult records_route(backend_session::BackendServices& services, std::string_view name,
                            std::optional<json::Value> args) {
  // load_status ignores its argument value; it takes no records gate and needs no open project.
  if (name == "load_status") return serialize_result(name, services.load_status());
  if (name == "records_query_cancel") return cancel(services, args);
  if (name == "dataset_time_extent") {
    auto context = gate(services, name);
    if (!context) return std::unexpected(context.error());
    return finish_query(name, *context, query::dataset_time_extent(*context));
  }
  if (name == "det_range_summary") {
    return run_query<payloads::DetRangeSummaryArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::det_range_summary(context, a);
    });
  }
  if (name == "det_id_summary") {
    return run_query<payloads::DetIdSummaryArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::det_id_summary(context, a, filter_of(a));
    });
  }
  if (name == "event_markers") {
    return run_query<payloads::EventMarkersArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::event_markers(context, a);
    });
  }
  if (name == "receiver_diagnostics") {
    return run_query<payloads::ReceiverDiagnosticsArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::receiver_diagnostics(context, a);
    });
  }
  if (name == "density_histogram") {
    return run_query<payloads::DensityHistogramArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::density_histogram(context, a, filter_of(a));
    });
  }
  if (name == "det_window") {
    return run_query<payloads::DetWindowArgs>(services, name, args, [](auto& context, const auto& a) {
      return query::det_window(context, a, filter_of(a));
    });
  }
  if (auto matrix = records_matrix_route(services, name, args)) return std::move(*matrix);
  if (auto map = records_map_route(services, name, args)) return std::move(*map);
  unreachable_route("records");
}

}  // namespace corv::commands
