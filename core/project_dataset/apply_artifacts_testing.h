#pragma once

// Test seam of the durable copy: a hook called where a crash matters, so that fault-injection tests
// can end the copying process there. Not for production use; process-wide and not synchronised.

#include <filesystem>

namespace corv::apply_marker::testing {

enum class CopyStep {
  temporary_synced,  // the ".tmp-" sibling holds the whole copy, synced; the target is untouched
  target_replaced,   // the sibling was moved over the target; the directory is not yet confirmed
};

using CopyStepHook = void (*)(CopyStep step, const std::filesystem::path& target);

// Installs `hook` (nullptr removes it).
void set_copy_step_hook(CopyStepHook hook);

}  // namespace corv::apply_marker::testing
