// Creating a control directory through a staging directory, and opening one.

#include <array>
#include <system_error>

#include "core/platform/fs.h"
#include "core/project_control/project_control.h"
#include "core/project_control/project_state.h"
#include "core/records_db/records_db.h"

namespace corv::project_control {

namespace fs = std::filesystem;
using project_state::DatasetStatus;

namespace {

constexpr std::array<std::string_view, 3> kLegacyFileNames = {"project-file-registry.json",
                                                               "project-file-staging.json", "dataset-state.json"};

// Success means the path was shown to be absent. An inspection failure is returned as an error, so
// a gate never opens on doubt.
std::expected<void, JsonFileError> fail_if_present(const fs::path& path, std::string_view code,
                                                   std::string_view message) {
  auto exists = path_exists(path);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (*exists) {
    return std::unexpected(JsonFileError::coded(code, std::string(message), path));
  }
  return {};
}

// Starting from an empty directory keeps files of an interrupted creation out of the new project.
// The caller must hold the initialisation lock, or this could delete a staging directory another
// process is filling.
std::expected<void, JsonFileError> reset_staging_directory(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(JsonFileError::coded(
        "io_error", "failed to remove staging directory " + staging.string() + ": " + ec.message(), staging));
  }
  fs::create_directories(staging, ec);
  if (ec) {
    return std::unexpected(JsonFileError::io(ec.message()));
  }
  return {};
}

// Steps 7 to 9 of creation: the three artifacts of a new project, stamped with one time.
std::expected<void, JsonFileError> populate_staging(const fs::path& staging, const ControlServices& services) {
  // The receipt is the single source for the build id and both identities: they go into the
  // project state here and into the database's build row below, so the two agree.
  auto receipt = project_state::ProjectStateDatasetSection::initial();
  const std::string now = project_state::utc_now_string();
  receipt.applied_at = now;
  receipt.built_at = now;
  if (auto written = project_state::write_sections(staging, project_state::initial_header(), {}, receipt);
      !written) {
    return written;
  }
  if (auto written = scan_cache::write(staging, scan_cache::ScanCacheFile::empty()); !written) {
    return written;
  }
  const InitialRecordsBuild build{receipt.records_build_id, now, receipt.parser_identity,
                                  receipt.ingestion_engine_identity};
  // An empty function falls back to the default builder. The two operands differ in type, so the
  // expression yields a temporary std::function, which the const reference keeps alive until the
  // end of the scope.
  const auto& create = services.create_records_db ? services.create_records_db : create_records_database;
  if (auto created = create(staging / kRecordsDbFileName, build); !created) {
    return std::unexpected(JsonFileError::records_build_failed(std::move(created.error())));
  }
  return {};
}

// Scan recovery runs before apply recovery, and the first failure stops the sequence, so apply
// recovery is not tried after a failed scan recovery. Empty hooks are skipped.
std::expected<void, JsonFileError> recover_publications(const fs::path& control_dir, const ControlServices& services) {
  for (const auto* recovery : {&services.dataset.recover_interrupted_scan, &services.dataset.recover_interrupted_apply}) {
    if (*recovery) {
      if (auto recovered = (*recovery)(control_dir); !recovered) {
        return recovered;
      }
    }
  }
  return {};
}

records_db::BuildIdentity build_identity(const project_state::IdentityObject& identity) {
  return {identity.type, identity.version};
}

}  // namespace

std::expected<void, std::string> create_records_database(const fs::path& db_path, const InitialRecordsBuild& build) {
  auto db = records_db::RecordsDb::open_read_write(db_path);
  if (!db) {
    return std::unexpected(db.error().message);
  }
  if (auto written = db->write_build_metadata(build.records_build_id, build.built_at,
                                              build_identity(build.parser_identity),
                                              build_identity(build.ingestion_engine_identity));
      !written) {
    return std::unexpected(written.error().message);
  }
  // The checkpoint moves logged changes into the main database file, so the build row does not
  // depend on a leftover write-ahead log when the staging directory is renamed.
  if (auto checkpointed = db->checkpoint(); !checkpointed) {
    return std::unexpected(checkpointed.error().message);
  }
  return {};
}

std::expected<void, JsonFileError> ensure_no_pending_cleanup(const fs::path& control_dir) {
  constexpr std::string_view kApplyPending =
      "a prior Dataset publication still has recovery cleanup pending; release any file locks and retry";
  constexpr std::string_view kScanPending =
      "a committed Scan still has recovery cleanup pending; release any file locks and retry";
  // The order decides what is reported when several files exist: apply files come before scan
  // files, and each marker before its tombstone.
  const std::array<std::pair<std::string_view, std::string_view>, 4> gates = {
      std::pair{kApplyMarkerFileName, kApplyPending}, std::pair{kApplyTombstoneFileName, kApplyPending},
      std::pair{std::string_view(".scan-post-project-state.json"), kScanPending},
      std::pair{std::string_view(".scan-committed-cleanup.json"), kScanPending}};
  for (const auto& [name, message] : gates) {
    // The code is chosen by comparing message text, so the two messages must stay different; with
    // equal texts the scan files would report the apply code.
    const std::string_view code = message == kApplyPending ? "apply_cleanup_pending" : "scan_cleanup_pending";
    if (auto clear = fail_if_present(control_dir / name, code, message); !clear) {
      return clear;
    }
  }
  return {};
}

std::expected<DatasetStatus, JsonFileError> init_data_dir(const fs::path& control_dir,
                                                          const ControlServices& services) {
  // A path such as "/" or an empty one has no name below a root, so there is nothing to create and
  // no place beside it for the lock and staging directory.
  if (!control_dir.has_relative_path()) {
    return std::unexpected(JsonFileError::coded(
        "invalid_path", "project data dir has no parent: " + control_dir.string(), control_dir));
  }
  const fs::path project_folder = platform::containing_directory(control_dir);
  std::error_code ec;
  fs::create_directories(project_folder, ec);
  if (ec) {
    return std::unexpected(JsonFileError::io(ec.message()));
  }
  // The handle lives until the function returns, so the lock also covers the final open.
  auto init_lock = open_lock_file(init_lock_path(control_dir));
  if (!init_lock) {
    return std::unexpected(init_lock.error());
  }
  // Existence is checked after locking because another process may have completed creation between
  // the caller's own check and this lock. Checking earlier would let both try to create.
  auto exists = path_exists(control_dir);
  if (!exists) {
    return std::unexpected(exists.error());
  }
  if (*exists) {
    return open_data_dir(control_dir, services);
  }
  const fs::path staging = initializing_dir_path(control_dir);
  if (auto reset = reset_staging_directory(staging); !reset) {
    return std::unexpected(reset.error());
  }
  if (auto populated = populate_staging(staging, services); !populated) {
    return std::unexpected(populated.error());
  }
  if (auto confirmed = confirm_directory(staging); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  // The move must not replace, because the initialisation lock does not bind everyone:
  // acquire_writer_lock can create the control directory without it. In that case this fails and
  // the existing directory stays as it is.
  if (auto moved = platform::rename_durable_no_replace(staging, control_dir); !moved) {
    return std::unexpected(JsonFileError::io(moved.error().text()));
  }
  if (auto confirmed = confirm_directory(project_folder); !confirmed) {
    return std::unexpected(confirmed.error());
  }
  // The status comes from loading the new files back through the normal open path, so a project
  // that cannot be read fails at creation.
  return open_data_dir(control_dir, services);
}

std::expected<DatasetStatus, JsonFileError> open_data_dir(const fs::path& control_dir,
                                                          const ControlServices& services) {
  // Recovery has to come before loading, otherwise the state could be read while an interrupted
  // publication is still half applied.
  if (auto recovered = recover_publications(control_dir, services); !recovered) {
    return std::unexpected(recovered.error());
  }
  auto state = project_state::load_control_state(control_dir, false);
  if (!state) {
    return std::unexpected(state.error());
  }
  return project_state::dataset_status(*state, services.dataset);
}

std::expected<OpenedDataDir, JsonFileError> open_data_dir_repairing(const fs::path& control_dir,
                                                                    const ControlServices& services) {
  if (auto recovered = recover_publications(control_dir, services); !recovered) {
    return std::unexpected(recovered.error());
  }
  // The `true` turns repair on, the one difference from open_data_dir's load; the reason for a
  // repair travels back beside the status.
  auto state = project_state::load_control_state(control_dir, true);
  if (!state) {
    return std::unexpected(state.error());
  }
  return OpenedDataDir{project_state::dataset_status(*state, services.dataset), state->repair_reason};
}

std::expected<OpenedDataDir, JsonFileError> open_or_init_data_dir(const fs::path& control_dir, bool repair,
                                                                  const ControlServices& services) {
  // Any inspection failure leads to creation, not just a missing directory. init_data_dir looks
  // again under its lock and returns failures other than "not found" as errors.
  if (!platform::entry_info_following(control_dir)) {
    auto created = init_data_dir(control_dir, services);
    if (!created) {
      return std::unexpected(created.error());
    }
    return OpenedDataDir{std::move(*created), std::nullopt};
  }
  // Legacy files matter only while the state file is absent; beside an existing
  // "project-state.json" they are ignored. With neither present, the call goes on to the normal
  // open and its load decides.
  if (!platform::entry_info_following(control_dir / kProjectStateFileName)) {
    for (std::string_view legacy : kLegacyFileNames) {
      if (platform::entry_info_following(control_dir / legacy)) {
        return std::unexpected(JsonFileError::coded(
            "incompatible_pre_merge_layout",
            "Corvantiline.project contains transient pre-v1 split project files and no valid target "
            "project-state.json",
            control_dir));
      }
    }
  }
  if (repair) {
    return open_data_dir_repairing(control_dir, services);
  }
  auto opened = open_data_dir(control_dir, services);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  return OpenedDataDir{std::move(*opened), std::nullopt};
}

}  // namespace corv::project_control
