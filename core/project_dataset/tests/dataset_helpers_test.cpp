/*
 * Checks which paths may name a receiver log and how a path given by a user becomes a key relative
 * to the project. Scope checks work on plain strings, while the key tests use a real directory
 * tree, because links have to be resolved on disk. Refusals carry fixed codes and messages, which
 * the tests compare along with the path.
 */
#include "core/project_dataset/dataset_helpers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace corv::project_dataset {
namespace {

namespace fs = std::filesystem;
using files::DiagnosticSeverity;
using files::DiagnosticStage;

TEST(ScopeIssue, ClassifiesAcceptedPaths) {
  // No code means that the path is accepted. "a.CSV" shows that the case of the extension does not
  // matter, and "dir/.csv" that a hidden name is out of scope rather than unsupported.
  struct Case {
    std::string_view path;
    std::optional<std::string_view> code;
  } cases[] = {
      {"site/2024/VR2W_1.csv", std::nullopt},
      {"a.CSV", std::nullopt},
      {"a.txt", "unsupported_extension"},
      {"dir/.csv", "out_of_scope"},
      {".hidden/a.csv", "out_of_scope"},
      {"Corvantiline.project/a.csv", "out_of_scope"},
      {"a//b.csv", "out_of_scope"},
      {"/abs.csv", "out_of_scope"},
      {"dir/", "out_of_scope"},
      {"", "out_of_scope"},
  };
  for (const auto& c : cases) {
    const auto issue = scope_issue_for_accepted_path(c.path);
    // Stops the test on a mismatch, so *c.code below is read only when there is one.
    ASSERT_EQ(issue.has_value(), c.code.has_value()) << c.path;
    if (!issue) continue;
    EXPECT_EQ(issue->stage, DiagnosticStage::resolution);
    EXPECT_EQ(issue->code, *c.code);
    EXPECT_EQ(issue->identity, "resolution:" + std::string(*c.code));
    EXPECT_EQ(issue->message, *c.code == "out_of_scope"
                                  ? "accepted path is outside governed receiver-log scan scope"
                                  : "accepted path extension is not supported by current receiver-log discovery rules");
  }
}

TEST(MakeDiagnostic, IdentityIsStageColonCode) {
  const auto diagnostic = make_diagnostic(DiagnosticSeverity::warning, DiagnosticStage::load, "parse_failed", "bad");
  EXPECT_EQ(diagnostic, (files::DiagnosticWire{DiagnosticSeverity::warning, DiagnosticStage::load, "parse_failed",
                                               "load:parse_failed", "bad"}));
}

class UserPath : public ::testing::Test {
 protected:
  UserPath() {
    std::string pattern = (fs::temp_directory_path() / "corv-userpath-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so pattern then holds the real
    // directory name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // The temporary directory may itself be reached through a link; resolving it here leaves only
    // the links that a test makes.
    root_ = fs::canonical(pattern);
    project_ = root_ / "project";
    fs::create_directories(project_ / "logs");
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(project_ / "logs/a.csv") << "x";
    // Exists on disk, so its refusal comes from its place and not from a missing file.
    std::ofstream(root_ / "elsewhere/b.csv") << "x";
  }
  ~UserPath() override {
    std::error_code ignored;
    // The error code form does not throw, and an exception leaving a destructor would end the
    // program.
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path project_;
};

TEST_F(UserPath, RelativeAndAbsoluteFormsGiveTheSameKey) {
  EXPECT_EQ(to_project_relative_key(project_, "logs/a.csv").value(), "logs/a.csv");
  EXPECT_EQ(to_project_relative_key(project_, "./logs//a.csv").value(), "logs/a.csv");
  EXPECT_EQ(to_project_relative_key(project_, "logs\\a.csv").value(), "logs/a.csv");
  EXPECT_EQ(to_project_relative_key(project_, project_ / "logs/a.csv").value(), "logs/a.csv");
  EXPECT_EQ(to_project_relative_key(project_, project_ / "logs/./a.csv").value(), "logs/a.csv");
  // Lexically inside: the file need not exist.
  EXPECT_EQ(to_project_relative_key(project_, project_ / "new/later.csv").value(), "new/later.csv");
}

TEST_F(UserPath, LinksIntoTheProjectResolveToTheirTarget) {
  // The link lies outside the project, so its text alone would be refused; resolving it gives
  // project/logs/a.csv and the key "logs/a.csv".
  fs::create_directory_symlink(project_ / "logs", root_ / "shortcut");
  EXPECT_EQ(to_project_relative_key(project_, root_ / "shortcut/a.csv").value(), "logs/a.csv");
}

TEST_F(UserPath, PathsOutsideTheProjectAreRefused) {
  // "projectx" begins with the same letters as "project" but is another folder, so a comparison of
  // string prefixes would wrongly let it in.
  for (const fs::path& outside :
       {root_ / "elsewhere/b.csv", root_ / "missing.csv", fs::path("/"), root_ / "projectx/a.csv"}) {
    const auto failure = to_project_relative_key(project_, outside);
    ASSERT_FALSE(failure.has_value()) << outside;
    EXPECT_EQ(failure.error().code(), "invalid_path");
    EXPECT_EQ(failure.error().message(), outside.string() + " is outside the active project folder");
    EXPECT_EQ(failure.error().path(), outside);
  }
}

TEST_F(UserPath, UnnormalisableRestsAreInvalidPaths) {
  // These are relative or start with the project folder, so they are not reported as outside. What
  // remains, such as "../elsewhere/b.csv" or nothing at all, cannot form a key.
  for (const fs::path& bad : {fs::path("../a.csv"), fs::path(""), fs::path("./."), project_ / "../elsewhere/b.csv",
                              project_}) {
    const auto failure = to_project_relative_key(project_, bad);
    ASSERT_FALSE(failure.has_value()) << bad;
    EXPECT_EQ(failure.error().code(), "invalid_path") << bad;
    EXPECT_TRUE(failure.error().message().starts_with("invalid project file path ")) << failure.error().message();
  }
}

}  // namespace
}  // namespace corv::project_dataset
