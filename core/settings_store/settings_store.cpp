// Loading, quarantining and saving "ui-preferences.json".

#include "core/platform/poisoning_mutex.h"
#include "core/settings_store/settings_store.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <exception>
#include <mutex>

#include "core/json/parse.h"
#include "core/platform/fs.h"

namespace corv::settings_store {
namespace {

namespace fs = std::filesystem;

// The process-wide save lock. A holder that leaves by an exception poisons it for good.
platform::PoisoningMutex& save_lock() {
  static platform::PoisoningMutex lock;
  return lock;
}

std::uint64_t epoch_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Quarantines the refused file and builds the issue: `moved` on success, "quarantine_failed" else.
template <class Moved>
SettingsGetResult refuse_file(const fs::path& data_dir, std::string underlying, Moved moved) {
  auto quarantined = quarantine_corrupt_file(data_dir);
  if (!quarantined) return {UiPreferences{}, QuarantineFailed{std::move(underlying), std::move(quarantined.error())}};
  return {UiPreferences{}, moved(std::move(*quarantined))};
}

}  // namespace

std::expected<fs::path, std::string> quarantine_corrupt_file(const fs::path& data_dir) {
  const fs::path target = data_dir / (std::string(kFileName) + ".corrupt-" + std::to_string(epoch_seconds()));
  // Over an earlier copy of the same second: a quarantine never fails for the name it chose.
  if (auto moved = platform::rename_durable(data_dir / kFileName, target); !moved) {
    return std::unexpected(moved.error().text());
  }
  return target;
}

SettingsGetResult load_ui_preferences(const fs::path& data_dir) {
  auto bytes = platform::read_regular_file(data_dir / kFileName);
  if (!bytes) {
    if (bytes.error().not_found()) return {};
    return {UiPreferences{}, SettingsIoError{bytes.error().text()}};
  }
  auto value = json::parse(*bytes);
  if (!value) {
    std::string reason = "parse error: " + value.error().display();
    return refuse_file(data_dir, reason, [&](fs::path to) { return CorruptJson{reason, std::move(to)}; });
  }
  auto preferences = ui_preferences_from_value(*value);
  if (!preferences) {
    const std::uint32_t version = preferences.error();
    return refuse_file(data_dir, "unsupported version: " + std::to_string(version),
                       [&](fs::path to) { return UnsupportedVersion{version, std::move(to)}; });
  }
  return {std::move(*preferences), std::nullopt};
}

std::expected<void, SettingsSaveError> save_ui_preferences(const fs::path& data_dir, const UiPreferences& preferences) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::io, ec.message()});
  auto text = json::pretty_json(preferences.normalized());
  if (!text) return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::serialize, text.error().message});

  const fs::path target = data_dir / kFileName;
  const auto guard = save_lock().lock();
  if (guard.poisoned()) return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::lock_poisoned, {}});
  // Each save writes a temporary sibling of its own, so another program saving into the same data
  // directory never renames a half-written file of ours; the data is synced before the rename, so a
  // crash never leaves an empty document behind.
  if (auto replaced = platform::replace_through_sibling(target, *text); !replaced) {
    return std::unexpected(SettingsSaveError{SettingsSaveError::Kind::io, replaced.error().text()});
  }
  // The single temporary name of earlier versions, left behind by a save that died before its rename.
  ::unlink((data_dir / (std::string(kFileName) + ".tmp")).c_str());
  return {};
}

}  // namespace corv::settings_store
