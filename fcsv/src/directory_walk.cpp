/*
 * Collects the csv files at or below a path with the POSIX directory calls. walk_tree examines the
 * root and passes it to a Walker, which goes depth first and adds to one shared result. An entry
 * that fails is recorded and the walk goes on with the next. Links below the root are neither
 * followed nor reported, so a cycle of links cannot trap the walk.
 */
#include "directory_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace corv::fcsv::detail {
namespace {

// Trailing slashes are dropped first, so logs/a.csv/ gives a.csv, where path::filename would give
// an empty name. An empty path and "/" both give an empty string.
std::string last_component(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::size_t end = text.size();
  while (end > 1 && text[end - 1] == '/') --end;
  const std::size_t slash = text.rfind('/', end - 1);
  const std::size_t begin = slash == std::string::npos || end == 0 ? 0 : slash + 1;
  return text.substr(begin, end - begin);
}

bool is_candidate_name(const std::string& name) { return !name.empty() && name[0] != '.'; }

ParseFailure traversal_failure(const std::filesystem::path& path, const std::string& what, int error) {
  return {path, FcsvError::io("directory traversal failed: " + what + " " + path.native() + ": " +
                              std::system_category().message(error))};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class Walker {
 public:
  WalkResult result;

  void visit_directory(const std::filesystem::path& dir) {
    std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
    if (!handle) return result.failures.push_back(traversal_failure(dir, "cannot open directory", errno));
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared in each round because visiting the previous entry may have left a value behind.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) result.failures.push_back(traversal_failure(dir, "cannot read directory", errno));
        return;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      visit_entry(dir / name, name, entry->d_type);
    }
  }

  void visit_file(const std::filesystem::path& path, const std::string& name) {
    if (is_candidate_name(name) && has_csv_extension(path)) result.candidates.push_back(path);
  }

 private:
  void visit_entry(const std::filesystem::path& path, const std::string& name, unsigned char type) {
    // Some file systems do not fill in d_type. lstat then supplies it without following links, so
    // a link is treated the same either way; whatever is neither folder nor regular file becomes
    // DT_LNK, which the branches below ignore.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        return result.failures.push_back(traversal_failure(path, "cannot examine", errno));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (name[0] != '.') visit_directory(path);
    } else if (type == DT_REG) {
      visit_file(path, name);
    }
  }
};

}  // namespace

bool has_csv_extension(const std::filesystem::path& path) {
  const std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  // For a.csv the dot is at 1 and 5 - 1 = 4: the dot and three letters.
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Setting bit 0x20 lowers ASCII letters, such as C (0x43) to c (0x63); only the two cases of a
    // letter map to it.
    const char c = static_cast<char>(name[dot + 1 + i] | 0x20);
    if (c != "csv"[i]) return false;
  }
  return true;
}

WalkResult walk_tree(const std::filesystem::path& root) {
  Walker walker;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    walker.result.failures.push_back(traversal_failure(root, "cannot examine", errno));
  } else if (S_ISDIR(st.st_mode)) {
    // The root goes in directly, past the dot test of visit_entry, so a root folder whose name
    // begins with "." is still walked. A root file must pass the name and extension tests like any
    // other.
    walker.visit_directory(root);
  } else if (S_ISREG(st.st_mode)) {
    walker.visit_file(root, last_component(root));
  }
  auto by_path = [](const ParseFailure& a, const ParseFailure& b) { return a.path < b.path; };
  // readdir promises no order, so sorting makes the result repeatable. Paths compare by component:
  // a/z.csv comes before a-b/c.csv, although "-" is a lower byte than "/".
  std::stable_sort(walker.result.candidates.begin(), walker.result.candidates.end());
  std::stable_sort(walker.result.failures.begin(), walker.result.failures.end(), by_path);
  return std::move(walker.result);
}

}  // namespace corv::fcsv::detail
