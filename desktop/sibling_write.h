#pragma once

// The first half of an atomic file replace: the new contents in a temporary sibling of the target,
// flushed to disk, ready to be renamed over (or, without replacing, onto) the target.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/platform/fs.h"

namespace corv::desktop {

struct SiblingWriteError {
  enum class Stage { create, write } stage;
  platform::OsError error;
};

// First removes the ".tmp-NAME-PID-N" siblings of `target` left by processes that no longer exist
// (a sibling of a live process, this one included, may still be in use and stays). Then creates
// ".tmp-NAME-PID-RANDOM" beside `target` (exclusively, never through a link), gives it `mode` when
// one is given, writes `contents`, fsyncs and closes it, and answers its path. On failure nothing is
// left behind.
std::expected<std::filesystem::path, SiblingWriteError> write_temporary_sibling(
    const std::filesystem::path& target, std::string_view contents, std::optional<mode_t> mode = std::nullopt);

}  // namespace corv::desktop
