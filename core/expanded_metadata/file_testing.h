#pragma once

// Test seam of the expanded-metadata file writer: makes one step of every following save fail with a
// chosen errno, as the system would. Not for production use; process-wide and not synchronised with
// running saves.

#include <optional>

namespace corv::expanded_metadata::testing {

enum class WriteStep { create, write, sync, rename };

// From now on every save fails at `step` with `error_code`; nullopt restores normal saves.
void fail_saves_at(std::optional<WriteStep> step, int error_code);

}  // namespace corv::expanded_metadata::testing
