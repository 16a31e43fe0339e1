// Header facts gathered from the rows of a parse (InspectionSummary).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fcsv/parser.h"

namespace corv::fcsv::detail {

// Which summary rule a record type's rows feed.
enum class SummaryRule { None, DataSourceFile, EventInit, EventOffload, Det };

SummaryRule summary_rule(std::string_view record_type);

// The columns the header facts are read from.
enum class FactColumn {
  FileName,
  Uuid,
  Size,
  Model,
  SerialNumber,
  FirmwareVersion,
  ExternalTimeZone,
  DeviceTime,
  ExternalTime,
  PpmTotal,
  HrTotal,
  MemoryRemaining,
  BatteryRemaining,
};
inline constexpr std::size_t kFactColumns = static_cast<std::size_t>(FactColumn::BatteryRemaining) + 1;

// Where each fact column stands in one declaration: the position of the first column of its name,
// found once for the table, so that a row's facts cost no search of the names.
class FactColumnPositions {
 public:
  explicit FactColumnPositions(std::span<const std::string> columns);
  // Position of the first column named like `column`, if the declaration has one.
  std::optional<std::size_t> at(FactColumn column) const;

 private:
  std::array<std::int64_t, kFactColumns> positions_{};
};

// The trimmed value of the first column named `name`; absent when there is none, the row has no
// field there or the field is blank.
std::optional<std::string_view> column_value_view(std::span<const std::string> columns,
                                                  std::span<const std::string_view> fields, std::string_view name);

class SummaryFacts {
 public:
  // Whether a row of a table with this rule contributes at this point of the parse.
  bool wants(SummaryRule rule) const;
  // Takes the facts of one row (the row's fields, placed by its declaration's fact column positions).
  void gather(SummaryRule rule, const FactColumnPositions& positions, std::span<const std::string_view> fields);
  InspectionSummary finalize() const;

 private:
  InspectionSummary summary_;
  std::optional<std::string> det_model_;
  std::optional<std::string> det_serial_;
  bool source_seen_ = false;
  bool init_seen_ = false;
};

}  // namespace corv::fcsv::detail
