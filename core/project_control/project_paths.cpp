/*
 * Normalises and judges project file paths purely as text, without looking at the file system. The
 * checks read backslashes as slashes and then work on the components. normalize_relative_path
 * repairs what it can, is_safe_relative_path only accepts or refuses, and check_canonical_path
 * demands that normalising changes nothing.
 */
#include "core/project_control/project_paths.h"

#include <algorithm>
#include <vector>

#include "core/json/text_reader.h"
#include "core/json/value.h"

namespace corv::project_paths {

using project_json::JsonFileError;

namespace {

std::string with_forward_slashes(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The parts are views into text, which must outlive them. Empty parts are kept: "a//b/" gives "a",
// "", "b", "", and an empty text gives one empty part.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) {
      return parts;
    }
    start = slash + 1;
  }
}

// The receiver-log file-name test: the last component, valid UTF-8, at least four bytes, ending in
// ".csv" in any ASCII letter case.
bool is_receiver_log_file_name(std::string_view path) {
  // Strips trailing separators step by step: "a/b.csv/./" becomes "a/b.csv/." and then "a/b.csv".
  while (path.ends_with('/') || path.ends_with("/.")) {
    path.remove_suffix(path.ends_with('/') ? 1 : 2);
  }
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < 4 || name == ".." || !json::is_utf8(name)) {
    return false;
  }
  std::string tail(name.substr(name.size() - 4));
  std::ranges::transform(tail, tail.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return tail == ".csv";
}

}  // namespace

std::string debug_form(std::string_view text) { return json::detail::debug_quote(text); }

std::expected<std::string, JsonFileError> normalize_relative_path(std::string_view path) {
  const std::string text = with_forward_slashes(path);
  const auto refuse = [&] {
    return std::unexpected(JsonFileError::coded("invalid_path", "invalid project file path " + debug_form(text)));
  };
  if (text.starts_with('/') || text.find("://") != std::string::npos || (text.size() >= 2 && text[1] == ':')) {
    return refuse();
  }
  std::string key;
  for (std::string_view component : split_components(text)) {
    // Thus "a\.\b//c" ends as "a/b/c".
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      return refuse();
    }
    if (!key.empty()) {
      key += '/';
    }
    key += component;
  }
  // Reached by "", "." and "./", which leave no component.
  if (key.empty()) {
    return refuse();
  }
  return key;
}

bool is_safe_relative_path(std::string_view path) {
  const std::string text = with_forward_slashes(path);
  if (text.empty() || text.starts_with('/') || text.ends_with('/')) {
    return false;
  }
  // The leading-dot test also covers "." and "..". The project name is refused at any depth, in
  // exactly this letter case.
  return std::ranges::none_of(split_components(text), [](std::string_view component) {
    return component.empty() || component.starts_with('.') || component == "Corvantiline.project";
  });
}

bool is_governed_receiver_log_path(std::string_view path) {
  return is_safe_relative_path(path) && is_receiver_log_file_name(with_forward_slashes(path));
}

std::expected<void, JsonFileError> check_canonical_path(std::string_view label, std::string_view path) {
  auto normalized = normalize_relative_path(path);
  // "a\b" normalises to "a/b" and so fails the comparison. Both cases give the same error, which
  // shows the path as passed in.
  if (!normalized || *normalized != path) {
    return std::unexpected(JsonFileError::coded(
        "invalid_project_file_path",
        std::string(label) + " " + debug_form(path) + " is not a canonical project file path"));
  }
  return {};
}

}  // namespace corv::project_paths
