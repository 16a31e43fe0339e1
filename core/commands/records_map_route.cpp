// The records_map command of the records route: parse the argument record, pass the records gate,
// run the map query (which reports its timing and checks the project state itself) and serialize.
//
// Its deployment-metadata loaders read, normalise and validate the project's expanded metadata and
// build the resolution index the map's statements join against.

#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_map/records_map.h"
#include "core/records_matrix/resolution.h"

namespace corv::commands {
namespace {

namespace qc = records_query_context;
namespace em = expanded_metadata;

std::expected<std::shared_ptr<const em::ExpandedMetadataFile>, qc::MetadataFailure> load_metadata(
    const std::filesystem::path& data_dir) {
  auto document = em::read_file(data_dir);
  if (!document) {
    return std::unexpected(qc::MetadataFailure{document.error().kind == em::ExpandedMetadataError::Kind::invalid_args,
                                               document.error().message});
  }
  em::normalize(*document);
  auto validated = em::validate(*document, em::ValidationScope::persisted_metadata);
  if (!validated) {
    return std::unexpected(qc::MetadataFailure{validated.error().kind == em::ExpandedMetadataError::Kind::invalid_args,
                                               validated.error().message});
  }
  return std::make_shared<const em::ExpandedMetadataFile>(std::move(validated->metadata));
}

std::shared_ptr<const records_matrix::ExpandedMetadataResolution> resolve_metadata(
    const em::ExpandedMetadataFile& document) {
  const auto built = metadata_resolution::ExpandedMetadataResolution::build(document);
  auto out = std::make_shared<records_matrix::ExpandedMetadataResolution>();
  for (const auto& t : built.transmitters) out->transmitters.push_back({t.transmitter_id, t.transmitter_serial});
  for (const auto& a : built.host_attachments) {
    const auto kind = a.host_kind == metadata_resolution::MetadataHostKind::station
                          ? records_matrix::MetadataHostKind::station
                          : records_matrix::MetadataHostKind::animal;
    out->host_attachments.push_back({a.device_serial, kind, a.host_name, a.start_micros, a.end_micros});
  }
  return out;
}

}  // namespace

qc::MetadataLoaders map_metadata_loaders() { return {load_metadata, resolve_metadata}; }

std::optional<CommandResult> records_map_route(backend_session::BackendServices& services, std::string_view name,
                                               const std::optional<json::Value>& args) {
  if (name != "records_map") return std::nullopt;
  auto request = parse_args<records_matrix::RecordsMapArgs>(name, args);
  if (!request) return std::unexpected(request.error());
  auto context = qc::begin_records_query(services, name, map_metadata_loaders());
  if (!context) return std::unexpected(context.error());
  auto answer = records_map::run_records_map(*context, *request);
  if (!answer) return std::unexpected(answer.error().to_command_error());
  return serialize_result(name, *answer);
}

}  // namespace corv::commands
