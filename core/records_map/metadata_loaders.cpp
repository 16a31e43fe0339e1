// How the records map reaches the deployment metadata: the project's expanded metadata read,
// normalised and validated, and its resolution index in the form the matrix statements join against.

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_map/records_map.h"
#include "core/records_matrix/resolution.h"

namespace corv::records_map {
namespace {

namespace qc = records_query_context;
namespace em = expanded_metadata;

// Supplies the two steps by which a query gets deployment metadata: a load from the data
// directory, and a conversion of the loaded document into the matrix module's own resolution type.
// The load yields a shared, read-only document or a failure with a message; the conversion has no
// failure result.
std::expected<std::shared_ptr<const em::ExpandedMetadataFile>, qc::MetadataFailure> load_metadata(
    const std::filesystem::path& data_dir) {
  auto document = em::read_file(data_dir);
  if (!document) {
    // The flag is true only for invalid arguments; any other read error passes false with its
    // message.
    return std::unexpected(qc::MetadataFailure{document.error().kind == em::ExpandedMetadataError::Kind::invalid_args,
                                               document.error().message});
  }
  // Changes the document in place before validation, so the rules are applied to the normalised
  // values.
  em::normalize(*document);
  auto validated = em::validate(*document, em::ValidationScope::persisted_metadata);
  if (!validated) {
    return std::unexpected(qc::MetadataFailure{validated.error().kind == em::ExpandedMetadataError::Kind::invalid_args,
                                               validated.error().message});
  }
  // What is shared is the metadata returned by validation, not the local document.
  return std::make_shared<const em::ExpandedMetadataFile>(std::move(validated->metadata));
}

std::shared_ptr<const records_matrix::ExpandedMetadataResolution> resolve_metadata(
    const em::ExpandedMetadataFile& document) {
  const auto built = metadata_resolution::ExpandedMetadataResolution::build(document);
  auto out = std::make_shared<records_matrix::ExpandedMetadataResolution>();
  for (const auto& t : built.transmitters) out->transmitters.push_back({t.transmitter_id, t.transmitter_serial});
  for (const auto& a : built.host_attachments) {
    // Every kind other than station becomes animal, so a new kind would need its own case here.
    const auto kind = a.host_kind == metadata_resolution::MetadataHostKind::station
                          ? records_matrix::MetadataHostKind::station
                          : records_matrix::MetadataHostKind::animal;
    out->host_attachments.push_back({a.device_serial, kind, a.host_name, a.start_micros, a.end_micros});
  }
  return out;
}

}  // namespace

records_query_context::MetadataLoaders metadata_loaders() { return {load_metadata, resolve_metadata}; }

}  // namespace corv::records_map
