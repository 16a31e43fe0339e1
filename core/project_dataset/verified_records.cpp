/*
 * Unpacks a receipt into the values that the records database's verified read-only open compares,
 * and passes its result back unchanged.
 */
#include "core/project_dataset/verified_records.h"

namespace corv::records_db {

std::vector<RecordsProjectFileReceipt> project_file_receipts_of(const project_state::RecordsReceipt& receipt) {
  std::vector<RecordsProjectFileReceipt> receipts;
  receipts.reserve(receipt.project_files.size());
  // Paths are copied because the receipt is const; a receipt without files gives an empty list.
  for (const auto& file : receipt.project_files) receipts.push_back({file.path, file.record_count});
  return receipts;
}

Expected<RecordsDb> open_verified_for_receipt(const std::filesystem::path& path,
                                              const project_state::RecordsReceipt& receipt) {
  return RecordsDb::open_read_only_verified(path, receipt.records_build_id, receipt.record_count,
                                            project_file_receipts_of(receipt));
}

}  // namespace corv::records_db
