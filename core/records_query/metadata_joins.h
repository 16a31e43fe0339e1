#pragma once

// The deployment-metadata resolution index copied into temporary tables of a leased read connection, and
// the derived tables that add to every DET row the station of its receiver and the serial, station
// and animal of its transmitter at the detection time.
//
// The copy is guarded by a one-row state table holding a hash of the resolution and its two counts:
// an unchanged resolution on a connection that already holds it writes nothing; a refill deletes the
// state row first and writes it last, so a refill that failed part-way is redone by the next query.
// Temporary tables are private to their connection, which serves one query at a time.

#include <cstdint>
#include <expected>
#include <string>

#include "core/duckdb/db.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/metadata_resolution/metadata_resolution.h"
#include "core/records_query_context/records_query_context.h"

namespace corv::metadata_resolution {

using records_query_context::RecordsQueryError;

inline constexpr std::string_view kTransmittersTable = "_corvantiline_metadata_transmitters";
inline constexpr std::string_view kHostAttachmentsTable = "_corvantiline_metadata_host_attachments";
inline constexpr std::string_view kStateTable = "_corvantiline_metadata_resolution_state";

// The hash of the resolution as the state row stores it.
std::uint64_t resolution_hash(const ExpandedMetadataResolution& resolution);

// Makes the connection's tables hold `resolution`. Failures are internal errors with the step's
// text ("metadata resolution temp tables: …", "metadata host insert: …", …).
std::expected<void, RecordsQueryError> ensure_metadata_tables(duckdb::Connection& connection,
                                                              const ExpandedMetadataResolution& resolution);

// "(SELECT d.*, … ) d": DET with receiver_station, transmitter_serial, transmitter_station and
// animal_name. Each join matches at most one row, so the source has one row per DET row.
const std::string& det_with_metadata_sql();
// The same with receiver_station and transmitter_station only.
const std::string& det_with_station_metadata_sql();
// The same with receiver_station only.
const std::string& det_with_receiver_station_sql();

}  // namespace corv::metadata_resolution
