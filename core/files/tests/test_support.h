// Helpers shared by the inspection and logs-inspect tests: scratch folders, fixture paths and a
// snapshot of a folder's entries to prove that nothing was written.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>

#include "tests/support/test_support.h"

namespace corv::files::testing {

using corv::testing::ScratchDir;
using corv::testing::Snapshot;
using corv::testing::snapshot;

inline std::filesystem::path real_fixtures() { return corv::testing::real_fixtures_dir(); }

// A small receiver log: two declared record types with rows, one declared without rows.
inline std::string small_log(std::string_view transmitter = "A69-1303-1") {
  return std::string("\xEF\xBB\xBFVEMCO DATA LOG,2.0.0,fc-1,vd-1\r\n") +
         "RECORD TYPE,FIELD,FIELD,FIELD,FIELD,FIELD\r\n"
         "DET_DESC,Device Time (UTC),Full ID,Detection Type,Model,Serial Number\r\n"
         "EVENT_DESC,Device Time (UTC),Description\r\n"
         "TEMP_DESC,Device Time (UTC),Ambient (deg C)\r\n"
         "DET,2023-01-01 00:00:00," + std::string(transmitter) + ",PPM,VR2W,109924\r\n"
         "DET,2023-01-01 00:00:05,A69-1303-9,PPM_SELF,VR2W,109924\r\n"
         "EVENT,2023-01-01 00:00:01,\"a, \"\"quoted\"\" cell\"\r\n";
}

}  // namespace corv::files::testing
