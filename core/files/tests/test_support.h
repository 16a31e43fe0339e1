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

namespace corv::files::testing {

// The real receiver-log exports, read in place beside the repository.
inline std::filesystem::path real_fixtures() {
  const char* dir = std::getenv("CORV_SOURCE_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / ".." / "shared" / "fixtures" / "real";
}

// A folder below the system temporary directory, removed with its contents at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corv-files-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
  }

 private:
  std::filesystem::path path_;
};

// Every entry below `root` with its size, modification time and content.
using Snapshot = std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, std::string>>;

inline Snapshot snapshot(const std::filesystem::path& root) {
  Snapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string content;
    if (entry.is_regular_file()) {
      std::ostringstream bytes;
      bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
      content = bytes.str();
    }
    entries[entry.path().string()] = {static_cast<std::uintmax_t>(st.st_size),
                                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, content};
  }
  return entries;
}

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
