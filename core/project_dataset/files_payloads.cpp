#include "core/project_dataset/files_payloads.h"

#include <cstdio>
#include <cstdlib>

namespace corv::project_dataset {

namespace {

using Value = json::Value;

// Nothing the review or an outcome holds can fail to write (strings that are not UTF-8 are written
// with U+FFFD, as every text); a failure here is a broken invariant.
template <class T>
Value value_of(const T& record) {
  auto value = json::to_value(record);
  if (!value) {
    std::fprintf(stderr, "Files payload cannot be written: %s\n", value.error().message.c_str());
    std::abort();
  }
  return std::move(*value);
}

}  // namespace

Value to_value(const FileDiagnostic& diagnostic) { return value_of(diagnostic); }
Value to_value(const FilesReviewRow& row) { return value_of(row); }
Value to_value(const FilesReview& review) { return value_of(review); }
Value to_value(const ScanSummary& summary) { return value_of(summary); }

Value FilesCommandOutcome::to_value() const { return value_of(*this); }

}  // namespace corv::project_dataset
