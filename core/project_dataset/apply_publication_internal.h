#pragma once

// Internal to the apply publication: progress messages and the counters they carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/project_dataset/apply_publication.h"
#include "core/project_dataset/progress.h"

namespace corv::apply_publication::detail {

using project_dataset::ProjectSyncApplyPhase;

// The counters of one message; those not set are 0.
struct Counters {
  std::uint64_t records_ingested = 0;
  std::uint32_t processed = 0;
  std::uint32_t total = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t files_total = 0;
  std::uint32_t active_files = 0;
};

// Sends one message (no current path) when `sink` is set.
void send(const project_dataset::ProjectSyncApplyProgressSink& sink, ProjectSyncApplyPhase phase,
          std::optional<std::string_view> message, const Counters& counters = {});

// The installation's step reporter: phase publishing_dataset, the step's text and `counters`.
InstallStepSink install_step_progress(const project_dataset::ProjectSyncApplyProgressSink& sink, Counters counters);

}  // namespace corv::apply_publication::detail
