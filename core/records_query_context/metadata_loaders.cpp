// The deployment metadata as records queries reach it: the project's file, read once per query.

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::records_query_context {
namespace {

using expanded_metadata::ExpandedMetadataError;

// Reduces the error to one flag and its text; the context uses the flag to decide whether "invalid
// args: " goes in front of the message.
MetadataFailure failure_of(const ExpandedMetadataError& error) {
  return MetadataFailure{error.kind == ExpandedMetadataError::Kind::invalid_args, error.message};
}

std::expected<std::shared_ptr<const ExpandedMetadataFile>, MetadataFailure> load_project_metadata(
    const std::filesystem::path& data_dir) {
  auto document = expanded_metadata::read_file(data_dir);
  if (!document) return std::unexpected(failure_of(document.error()));
  // Normalises in place before validation, so the checks judge the normalised form and not the
  // text as read.
  expanded_metadata::normalize(*document);
  auto validated = expanded_metadata::validate(*document, expanded_metadata::ValidationScope::persisted_metadata);
  if (!validated) return std::unexpected(failure_of(validated.error()));
  // Takes just the metadata out of the validation result and shares it as const, so holders of the
  // pointer cannot alter what the others see.
  return std::make_shared<const ExpandedMetadataFile>(std::move(validated->metadata));
}

std::shared_ptr<const ExpandedMetadataResolution> build_resolution(const ExpandedMetadataFile& document) {
  return std::make_shared<const ExpandedMetadataResolution>(ExpandedMetadataResolution::build(document));
}

}  // namespace

MetadataLoaders project_metadata_loaders() { return MetadataLoaders{load_project_metadata, build_resolution}; }

}  // namespace corv::records_query_context
