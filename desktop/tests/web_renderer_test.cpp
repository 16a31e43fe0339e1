// The web view's renderer: the shared-memory one where no render node can be opened, with classic
// scroll bars; the user's own choices kept.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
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

// The nodes are ordinary empty files: the probe looks at names and access rights, not at the
// device type.
struct RendererCase {
  const char* name;
  std::vector<std::string> nodes;  // files made in the directory
  bool usable;
};

// Points the code at a directory of its own instead of the real device folder. The environment
// belongs to the whole process, so both variables are saved and cleared before each test and put
// back afterwards.
class WebRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart.
    dir_ = fs::temp_directory_path() / ("corv-dri-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      // An entry left empty records that the variable was unset, which differs from set to an
      // empty text.
      if (const char* value = std::getenv(kNames[i])) saved_[i] = value;
      ::unsetenv(kNames[i]);
    }
  }
  void TearDown() override {
    fs::remove_all(dir_);
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }
  static std::string value_of(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
  }
  // Names and saved values are matched by index, so both arrays must have the same length.
  static constexpr std::array<const char*, 2> kNames = {"WEBKIT_DISABLE_DMABUF_RENDERER", "GTK_OVERLAY_SCROLLING"};
  void make(const std::string& name) { std::ofstream(dir_ / name) << ""; }
  fs::path dir_;
  std::array<std::optional<std::string>, 2> saved_;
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
    // Each case starts afresh: a node left behind would make a later case usable, and a variable
    // set by an earlier case would be taken for the user's choice.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const auto& node : c.nodes) make(node);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::unsetenv("GTK_OVERLAY_SCROLLING");
    EXPECT_EQ(has_usable_render_node(dir_), c.usable);
    choose_web_renderer(dir_);
    EXPECT_EQ(value_of("WEBKIT_DISABLE_DMABUF_RENDERER"), c.usable ? "(unset)" : "1");
    EXPECT_EQ(value_of("GTK_OVERLAY_SCROLLING"), c.usable ? "(unset)" : "0");
  }
}

TEST_F(WebRendererTest, ScrollBarsFollowTheRendererAndTheUsersOwnChoiceIsKept) {
  struct ScrollCase {
    const char* name;
    const char* renderer;  // what the user set, or null
    const char* scrolling;
    std::string expected;
  };
  // dir_ has a render node: only what the user set decides.
  make("renderD128");
  // Only the value "1" turns overlay bars off: "0" leaves the variable unset, and in the third
  // case the user's own "1" for the bars survives.
  const ScrollCase cases[] = {
      {"the user's shared-memory renderer", "1", nullptr, "0"},
      {"the user's DMA-BUF renderer", "0", nullptr, "(unset)"},
      {"the user's overlay bars with the shared-memory renderer", "1", "1", "1"},
      {"the GPU renderer chosen here", nullptr, nullptr, "(unset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kNames) ::unsetenv(name);
    if (c.renderer) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.renderer, 1);
    if (c.scrolling) ::setenv("GTK_OVERLAY_SCROLLING", c.scrolling, 1);
    choose_web_renderer(dir_);
    EXPECT_EQ(value_of("GTK_OVERLAY_SCROLLING"), c.expected);
  }
}

TEST_F(WebRendererTest, AMissingDirectoryHasNoRenderNodeAndTheUsersChoiceIsKept) {
  EXPECT_FALSE(has_usable_render_node(dir_ / "absent"));
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", 1);
  // Without the preset "0" the missing directory would have led to "1".
  choose_web_renderer(dir_ / "absent");
  EXPECT_EQ(value_of("WEBKIT_DISABLE_DMABUF_RENDERER"), "0");
}

}  // namespace
}  // namespace corv::desktop
