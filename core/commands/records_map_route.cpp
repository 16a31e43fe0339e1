// The records_map command of the records route: parse the argument record, pass the records gate,
// run the map query (which reports its timing and checks the project state itself) and serialize.

#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/records_map/records_map.h"

namespace corv::commands {

namespace qc = records_query_context;

std::optional<RouteResult> records_map_route(backend_session::BackendServices& services, std::string_view name,
                                               const std::optional<json::Value>& args) {
  if (name != "records_map") return std::nullopt;
  auto request = parse_args<records_matrix::RecordsMapArgs>(name, args);
  if (!request) return std::unexpected(request.error());
  auto context = qc::begin_records_query(services, name, qc::project_metadata_loaders());
  if (!context) return std::unexpected(context.error());
  auto answer = records_map::run_records_map(*context, *request);
  if (!answer) return std::unexpected(context->command_error(answer.error()));
  return answer_record(name, std::move(*answer));
}

}  // namespace corv::commands
