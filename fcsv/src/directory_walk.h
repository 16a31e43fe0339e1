// The walk of a directory tree that finds receiver-log candidates.
#pragma once

#include <filesystem>
#include <vector>

#include "fcsv/parser.h"

namespace corv::fcsv::detail {

// True when the last component of `path` has the extension "csv" in any ASCII case (the part after
// its last dot; a name whose only dot is its first character has no extension).
bool has_csv_extension(const std::filesystem::path& path);

struct WalkResult {
  std::vector<std::filesystem::path> candidates;  // sorted component-wise
  std::vector<ParseFailure> failures;             // sorted component-wise
};

// Walks below `root` (itself followed when it is a link, links below it are not): regular files
// whose names do not begin with "." and have the csv extension are candidates; folders below the
// root whose names begin with "." are skipped with their contents; entries that cannot be read
// become failures ("directory traversal failed: ...").
WalkResult walk_tree(const std::filesystem::path& root);

}  // namespace corv::fcsv::detail
