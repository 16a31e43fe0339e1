#pragma once

// The vocabulary of receiver diagnostics: the three diagnostic record types and their value
// columns, the catalogue of plotted quantities, which record types count for a receiver and which
// quantities it shows, the SQL naming a receiver's serial and a quantity in one table, and how a
// result cell becomes a number. Pure: no database access, no state.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/duckdb/db.h"

namespace corv::receiver_diagnostics {

inline constexpr std::string_view kDiag = "DIAG";
inline constexpr std::string_view kDiagFast = "DIAG_FAST";
inline constexpr std::string_view kDiagNextrak = "DIAG_NEXTRAK";

struct DiagnosticQuantity {
  std::string_view key;    // snake_case identifier in answers and timing
  std::string_view label;  // shown to the user
  std::vector<std::string_view> source_columns;  // the first that applies gives the value
  bool operator==(const DiagnosticQuantity&) const = default;
};

// The value columns of a record type, in order; empty for any other text.
std::span<const std::string_view> value_columns(std::string_view record_type);

// The seven-entry catalogue, used for extents and the aggregate series; its order is the slot order
// of the answer rows' values (`payloads::DiagnosticValues::keys`).
const std::vector<DiagnosticQuantity>& all_quantities();
// Six quantities for a DIAG_NEXTRAK receiver; else four, plus "PPM Pings" and "PPM Detections" when
// DIAG is among the types.
std::vector<DiagnosticQuantity> quantities_for_record_types(std::span<const std::string_view> record_types);
// DIAG_NEXTRAK alone when present; else DIAG then DIAG_FAST, each when present.
std::vector<std::string_view> record_types_for_serial(const std::set<std::string_view>& record_types);

// COALESCE(NULLIF(trim(alias."Serial Number"), ''), NULLIF(trim(f.receiver_serial), '')).
std::string serial_expression(std::string_view table_alias);
// The quantity's source columns present in the record type as t."column", COALESCE'd when several;
// none when the table has none of them.
std::optional<std::string> quantity_expression(std::string_view record_type, const DiagnosticQuantity& quantity);

// Integers and doubles as doubles; a FLOAT widened and rounded to five decimals (halves away from
// zero); none for NULL and every other type.
std::optional<double> cell_to_number(const duckdb::Vector& column, idx_t row);

}  // namespace corv::receiver_diagnostics
