/*
 * Ties each diagnostic record type to its value columns and turns that into SQL text and numbers.
 * value_columns says what a type's table offers, and quantity_expression keeps the sources of a
 * quantity that are found there. Queries put that expression and serial_expression into statements
 * that use the aliases t and f, then read the cells back through cell_to_number. The tables are
 * constant, so nothing needs setting up first.
 */
#include "core/records_query/diagnostic_quantities.h"

#include <array>
#include <cmath>

#include "core/records_db/records_db.h"

namespace corv::receiver_diagnostics {
namespace {

constexpr std::array<std::string_view, 7> kDiagColumns = {
    "Ambient Temperature (deg C)", "Noise Mean (mV)", "Noise (mV)", "Tilt (deg)", "Depth (m)", "PPM Pings",
    "PPM Detections"};
constexpr std::array<std::string_view, 5> kDiagFastColumns = {"Ambient Temperature (deg C)", "Noise Mean (mV)",
                                                              "Noise (mV)", "Tilt (deg)", "Depth (m)"};
constexpr std::array<std::string_view, 6> kDiagNextrakColumns = {
    "Ambient Temperature (deg C)", "Noise (dB)", "Tilt (deg)", "Depth (m)", "Pings", "Detections"};

const DiagnosticQuantity kTemperature{"ambient_temperature_c", "Ambient Temperature (deg C)",
                                      {"Ambient Temperature (deg C)"}};
// The order is a preference: where a type has both columns, the mean is used and the plain noise
// column fills in only when the mean is NULL.
const DiagnosticQuantity kNoiseMv{"noise_mv", "Noise (mV)", {"Noise Mean (mV)", "Noise (mV)"}};
const DiagnosticQuantity kNoiseDb{"noise_db", "Noise (dB)", {"Noise (dB)"}};
const DiagnosticQuantity kTilt{"tilt_deg", "Tilt (deg)", {"Tilt (deg)"}};
const DiagnosticQuantity kDepth{"depth_m", "Depth (m)", {"Depth (m)"}};

// Does not look at validity, so the caller must have ruled out NULL, and T must match the column's
// storage type. Integers beyond 2^53 may lose their last digits as doubles.
template <class T>
std::optional<double> fixed(const duckdb::Vector& column, idx_t row) {
  return static_cast<double>(column.values<T>()[row]);
}

}  // namespace

std::span<const std::string_view> value_columns(std::string_view record_type) {
  if (record_type == kDiag) return kDiagColumns;
  if (record_type == kDiagFast) return kDiagFastColumns;
  if (record_type == kDiagNextrak) return kDiagNextrakColumns;
  return {};
}

// Built once and returned by reference, so the entries keep their addresses. The diagnostics cache
// depends on this when it turns an entry's address into its slot.
const std::vector<DiagnosticQuantity>& all_quantities() {
  static const std::vector<DiagnosticQuantity> catalogue = {
      kTemperature, kNoiseMv, kNoiseDb, kTilt, kDepth, {"pings", "Pings", {"Pings", "PPM Pings"}},
      {"detections", "Detections", {"Detections", "PPM Detections"}}};
  return catalogue;
}

std::vector<DiagnosticQuantity> quantities_for_record_types(std::span<const std::string_view> record_types) {
  auto has = [&](std::string_view type) {
    for (std::string_view t : record_types) {
      if (t == type) return true;
    }
    return false;
  };
  // Tested first, so a mix of types that includes this one shows noise in dB and not in mV.
  if (has(kDiagNextrak)) {
    return {kTemperature, kNoiseDb, kTilt, kDepth, {"pings", "Pings", {"Pings"}},
            {"detections", "Detections", {"Detections"}}};
  }
  std::vector<DiagnosticQuantity> shown = {kTemperature, kNoiseMv, kTilt, kDepth};
  if (has(kDiag)) {
    shown.push_back({"pings", "PPM Pings", {"PPM Pings"}});
    shown.push_back({"detections", "PPM Detections", {"PPM Detections"}});
  }
  return shown;
}

std::vector<std::string_view> record_types_for_serial(const std::set<std::string_view>& record_types) {
  if (record_types.contains(kDiagNextrak)) return {kDiagNextrak};
  std::vector<std::string_view> types;
  if (record_types.contains(kDiag)) types.push_back(kDiag);
  if (record_types.contains(kDiagFast)) types.push_back(kDiagFast);
  return types;
}

// The statement must join the project-file table under the alias f. A stored serial of only spaces
// counts as missing and falls back to the file's serial.
std::string serial_expression(std::string_view table_alias) {
  return "COALESCE(NULLIF(trim(" + std::string(table_alias) + "." + records_db::quote_identifier("Serial Number") +
         "), ''), NULLIF(trim(f.receiver_serial), ''))";
}

// The outer loop runs over the quantity's sources, so COALESCE follows their order and not the
// table's. For DIAG, noise_mv gives both noise columns, mean first, while noise_db gives none.
std::optional<std::string> quantity_expression(std::string_view record_type, const DiagnosticQuantity& quantity) {
  const auto columns = value_columns(record_type);
  std::vector<std::string> present;
  for (std::string_view source : quantity.source_columns) {
    for (std::string_view column : columns) {
      if (column == source) present.push_back("t." + records_db::quote_identifier(source));
    }
  }
  if (present.empty()) return std::nullopt;
  if (present.size() == 1) return present.front();
  std::string joined;
  for (const auto& column : present) joined += (joined.empty() ? "" : ", ") + column;
  return "COALESCE(" + joined + ")";
}

std::optional<double> cell_to_number(const duckdb::Vector& column, idx_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  switch (column.type()) {
    case DUCKDB_TYPE_TINYINT: return fixed<std::int8_t>(column, row);
    case DUCKDB_TYPE_SMALLINT: return fixed<std::int16_t>(column, row);
    case DUCKDB_TYPE_INTEGER: return fixed<std::int32_t>(column, row);
    case DUCKDB_TYPE_BIGINT: return fixed<std::int64_t>(column, row);
    case DUCKDB_TYPE_UTINYINT: return fixed<std::uint8_t>(column, row);
    case DUCKDB_TYPE_USMALLINT: return fixed<std::uint16_t>(column, row);
    case DUCKDB_TYPE_UINTEGER: return fixed<std::uint32_t>(column, row);
    case DUCKDB_TYPE_UBIGINT: return fixed<std::uint64_t>(column, row);
    case DUCKDB_TYPE_DOUBLE: return column.values<double>()[row];
    // Widening exposes the float's binary error: 21.3 becomes 21.299999237..., and rounding to
    // five decimals brings back 21.3.
    case DUCKDB_TYPE_FLOAT: {
      const double widened = static_cast<double>(column.values<float>()[row]);
      return std::round(widened * 100000.0) / 100000.0;
    }
    default: return std::nullopt;
  }
}

}  // namespace corv::receiver_diagnostics
