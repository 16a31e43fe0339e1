/*
 * Checks which directory default_app_data_dir derives from XDG_DATA_HOME and HOME. A table pairs
 * both values with the expected path, and each loop pass sets the two variables through scoped
 * guards, so no row sees the values of the one before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/backend_session/app_data_dir.h"

namespace corv::backend_session {
namespace {

// Sets or unsets one environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Kept as a pointer, so the name must outlive the guard; the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  // A null pointer leaves the variable unset, while "" sets it to an empty value; the rows expect
  // the same result for both.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg/com.corvantiline"},
      {"/data/xdg", nullptr, "/data/xdg/com.corvantiline"},
      {nullptr, "/home/u", "/home/u/.local/share/com.corvantiline"},
      {"", "/home/u", "/home/u/.local/share/com.corvantiline"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/com.corvantiline"},  // a relative XDG path is ignored
      {"relative/xdg", nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = default_app_data_dir();
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    ASSERT_EQ(dir.has_value(), c.expected.has_value());
    if (dir) {
      EXPECT_EQ(dir->string(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace corv::backend_session
