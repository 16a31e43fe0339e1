#pragma once

// The deployment-metadata document the benchmarks run on: `devices` devices and `stations` stations
// with ten deployments each (positions, attachments and `_source` texts throughout). 2 000 stations
// and 20 000 devices make about 20 MB of file text.

#include "core/expanded_metadata/expanded_metadata.h"

namespace bench {

corv::expanded_metadata::ExpandedMetadataFile make_metadata_document(int stations, int devices);

}  // namespace bench
