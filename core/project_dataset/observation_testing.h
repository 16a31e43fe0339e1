#pragma once

// Test seam of the file observation: a hook called right after the observed file was opened and its
// metadata taken, before the file is read, so that a test can change the file at exactly that point.
// Not for production use; the hook is process-wide and not synchronised.

#include <filesystem>

namespace corv::observe::testing {

using OpenedHook = void (*)(const std::filesystem::path& resolved);

// Installs `hook` (nullptr removes it).
void set_opened_hook(OpenedHook hook);

}  // namespace corv::observe::testing
