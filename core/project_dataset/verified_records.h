#pragma once

// Opening the Dataset's records database against the receipt that the accepted project state holds
// for it. It lives above the project store because it reads the store's receipt.

#include <filesystem>
#include <vector>

#include "core/project_control/project_state.h"
#include "core/records_db/records_db.h"

namespace corv::records_db {

// The receipt's loaded files as the records database compares them, in the receipt's order.
std::vector<RecordsProjectFileReceipt> project_file_receipts_of(const project_state::RecordsReceipt& receipt);

// `RecordsDb::open_read_only_verified` with the receipt's build id, record count and loaded files.
// The caller keeps the error's code: `records_db_open_failed` is a plain engine failure, every other
// code a specific refusal of the database.
Expected<RecordsDb> open_verified_for_receipt(const std::filesystem::path& path,
                                              const project_state::RecordsReceipt& receipt);

}  // namespace corv::records_db
