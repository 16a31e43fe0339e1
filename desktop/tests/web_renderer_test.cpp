// The web view's renderer: the shared-memory one where no render node can be opened, the user's own
// choice kept.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/web_renderer.h"

namespace corv::desktop {
namespace {

namespace fs = std::filesystem;

struct RendererCase {
  const char* name;
  std::vector<std::string> nodes;  // files made in the directory
  bool usable;
};

class WebRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corv-dri-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) saved_ = value;
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    if (saved_) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", saved_->c_str(), 1);
    else ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  }
  void make(const std::string& name) { std::ofstream(dir_ / name) << ""; }
  static std::string renderer_choice() {
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    return value ? value : "(unset)";
  }
  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(WebRendererTest, SharedMemoryRendererExactlyWhenNoRenderNodeCanBeOpened) {
  const RendererCase cases[] = {
      {"no nodes", {}, false},
      {"a card node only", {"card0"}, false},
      {"a render node", {"renderD128"}, true},
      {"a card and a render node", {"card0", "renderD129"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& node : c.nodes) make(node);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(has_usable_render_node(dir_), c.usable);
    choose_web_renderer(dir_);
    EXPECT_EQ(renderer_choice(), c.usable ? "(unset)" : "1");
  }
}

TEST_F(WebRendererTest, AMissingDirectoryHasNoRenderNodeAndTheUsersChoiceIsKept) {
  EXPECT_FALSE(has_usable_render_node(dir_ / "absent"));
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  choose_web_renderer(dir_ / "absent");
  EXPECT_EQ(renderer_choice(), "0");
}

}  // namespace
}  // namespace corv::desktop
