#pragma once

// Test seam of the atomic document writer: a hook called at the points where a crash matters, so
// that fault-injection tests can end a writing process there (e.g. with _exit in a forked child).
// Not for production use; the hook is process-wide and not synchronised.

#include <filesystem>

namespace corv::project_json::testing {

enum class WriteStep {
  temporary_synced,  // the ".tmp-" sibling holds the whole new text, synced; the target is untouched
  target_replaced,   // the rename is done; the directory is not yet confirmed
};

using WriteStepHook = void (*)(WriteStep step, const std::filesystem::path& temporary);

// Installs `hook` (nullptr removes it).
void set_write_step_hook(WriteStepHook hook);

}  // namespace corv::project_json::testing
