/*
 * Turns user-supplied paths into project-relative keys, and builds the scope issues and
 * diagnostics that go with them. Key conversion compares paths component by component, first as
 * text and then, if needed, through the file system. Whichever way the relative part is found, it
 * still goes through the shared normalisation before it is returned.
 */
#include "core/project_dataset/dataset_helpers.h"

#include <system_error>
#include <vector>

#include "core/project_control/project_paths.h"

namespace corv::project_dataset {

namespace fs = std::filesystem;

namespace {

// The components of an absolute path without root, "." and empty elements.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> parts;
  // A trailing slash yields an empty last element, so "/data/proj/" and "/data/proj" both become
  // "data", "proj".
  for (const auto& element : path.relative_path()) {
    const std::string text = element.string();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  return parts;
}

// The rest of `path` below `folder` joined with "/", when `folder` is a component-wise prefix.
std::optional<std::string> relative_below(const fs::path& folder, const fs::path& path) {
  const auto prefix = components_of(folder);
  const auto parts = components_of(path);
  // The size test must come first, because std::equal reads prefix.size() elements from parts.
  // Whole components are compared, so "/data/project/a" is not below "/data/proj". A path equal to
  // the folder passes and gives an empty rest.
  if (parts.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) return std::nullopt;
  std::string rest;
  for (std::size_t i = prefix.size(); i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += parts[i];
  }
  return rest;
}

}  // namespace

std::optional<files::StructuredIssueWire> scope_issue_for_accepted_path(std::string_view path) {
  using files::DiagnosticStage;
  // Tested before the file name, so a path that fails both checks reports only out_of_scope.
  if (!project_paths::is_safe_relative_path(path)) {
    return files::StructuredIssueWire::make(DiagnosticStage::resolution, "out_of_scope",
                                            "accepted path is outside governed receiver-log scan scope");
  }
  if (!project_paths::is_governed_receiver_log_path(path)) {
    return files::StructuredIssueWire::make(
        DiagnosticStage::resolution, "unsupported_extension",
        "accepted path extension is not supported by current receiver-log discovery rules");
  }
  return std::nullopt;
}

files::DiagnosticWire make_diagnostic(files::DiagnosticSeverity severity, files::DiagnosticStage stage,
                                      std::string code, std::string message) {
  return files::DiagnosticWire::from_issue(files::StructuredIssueWire::make(stage, std::move(code), std::move(message)),
                                           severity);
}

std::expected<std::string, JsonFileError> to_project_relative_key(const fs::path& project_folder,
                                                                  const fs::path& user_path) {
  if (!user_path.is_absolute()) return project_paths::normalize_relative_path(user_path.string());
  // Trying the text first means the file need not exist, and a link inside the project keeps the
  // name the user gave.
  if (auto rest = relative_below(project_folder, user_path)) return project_paths::normalize_relative_path(*rest);
  std::error_code ec;
  const fs::path canonical = fs::canonical(user_path, ec);
  std::optional<std::string> rest;
  // canonical fails for a path that does not exist; rest then stays empty and the caller gets the
  // same invalid_path as for a path outside the folder.
  if (!ec) rest = relative_below(project_folder, canonical);
  if (!rest) {
    return std::unexpected(JsonFileError::coded(
        "invalid_path", user_path.string() + " is outside the active project folder", user_path));
  }
  return project_paths::normalize_relative_path(*rest);
}

}  // namespace corv::project_dataset
