// The settings route: "settings_get" and "settings_set" over the UI preferences store of the backend
// data directory. Neither takes the project operation lock nor needs an open project.

#include <string>

#include "core/backend_session/backend_services.h"
#include "core/commands/codec.h"
#include "core/commands/routes.h"
#include "core/settings_store/settings_store.h"

namespace corv::commands {
namespace {

// The argument object of settings_set, which holds the preferences one level down, as in
// {"settings": {...}}.
struct SettingsSetArgs {
  settings_store::UiPreferences settings;
};

}  // namespace
}  // namespace corv::commands

// A specialization of a corv::json template cannot be declared inside corv::commands, so that
// namespace is closed here and reopened below. It must come before settings_set, whose parse_args
// call needs it.
template <>
struct corv::json::Record<corv::commands::SettingsSetArgs> {
  using T = corv::commands::SettingsSetArgs;
  static constexpr std::string_view name = "Args";
  // Keys beside "settings" are passed over instead of failing the call; this setting covers the
  // outer object alone.
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("settings", &T::settings)};
};

namespace corv::commands {
namespace {

CommandResult settings_set(backend_session::BackendServices& services, std::string_view name,
                           const std::optional<json::Value>& args) {
  auto decoded = parse_args<SettingsSetArgs>(name, args);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // The normalized copy is both saved and answered, so the caller sees what was stored even where
  // it differs from what was sent.
  const auto normalized = decoded->settings.normalized();
  if (auto saved = settings_store::save_ui_preferences(services.app_data_dir(), normalized); !saved) {
    return std::unexpected(CommandError::internal(std::string(name) + ": save: " + saved.error().to_string()));
  }
  return serialize_result(name, normalized);
}

}  // namespace

CommandResult settings_route(backend_session::BackendServices& services, std::string_view name,
                             std::optional<json::Value> args) {
  if (name == "settings_get") {
    // Any argument value is ignored here, and a load has no error branch, unlike a save.
    return serialize_result(name, settings_store::load_ui_preferences(services.app_data_dir()));
  }
  if (name == "settings_set") return settings_set(services, name, args);
  unreachable_route("settings");
}

}  // namespace corv::commands
