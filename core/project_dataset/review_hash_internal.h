#pragma once

// Pieces the files review document and its direct canonical writer share.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_control/project_state.h"
#include "core/project_dataset/files_review.h"

namespace corv::review_hash::detail {

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Sorted stably by the text `key` gives for each element.
template <class T, class Key>
std::vector<const T*> stable_sorted(const std::vector<T>& items, Key key) {
  std::vector<const T*> sorted;
  sorted.reserve(items.size());
  for (const auto& item : items) sorted.push_back(&item);
  std::ranges::stable_sort(sorted, [&](const T* a, const T* b) { return key(*a) < key(*b); });
  return sorted;
}

// "normal", "repair_with_dataset_receipt" or "repair_without_dataset_receipt".
std::string_view mode_text(const project_state::ProjectControlState& state);
// True when the receipt was ever applied or built.
bool receipt_present(const project_state::ProjectControlState& state);
// The code that blocks an apply because of this row, or "none".
std::string_view blocking_code(const project_dataset::FilesReviewRow& row);
// "ALGORITHM:VALUE".
std::string fingerprint_text(const scan_cache::ContentFingerprint& fingerprint);

using ResultsByPath = std::map<std::string, const project_state::RecordsBuildFileResult*>;

// Every path the state speaks of (scan cache, accepted evidence, build results), in order; `results`
// receives the first build result of each path.
std::set<std::string> observed_paths(const project_state::ProjectControlState& state, ResultsByPath& results);

}  // namespace corv::review_hash::detail
