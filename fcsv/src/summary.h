// Header facts gathered from the rows of a parse (InspectionSummary).
#pragma once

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

// The trimmed value of the first column named `name`; absent when there is none, the row has no
// field there or the field is blank.
std::optional<std::string_view> column_value_view(std::span<const std::string> columns,
                                                  std::span<const std::string_view> fields, std::string_view name);

class SummaryFacts {
 public:
  // Whether a row of a table with this rule contributes at this point of the parse.
  bool wants(SummaryRule rule) const;
  // Takes the facts of one row (the row's fields against its declared columns).
  void gather(SummaryRule rule, std::span<const std::string> columns, std::span<const std::string_view> fields);
  InspectionSummary finalize() const;

 private:
  InspectionSummary summary_;
  std::optional<std::string> det_model_;
  std::optional<std::string> det_serial_;
  bool source_seen_ = false;
  bool init_seen_ = false;
};

}  // namespace corv::fcsv::detail
