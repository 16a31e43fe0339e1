#include "desktop/setup.h"

#include "core/backend_session/app_data_dir.h"
#include "core/backend_session/backend_services.h"
#include "desktop/app_config.h"
#include "desktop/instrumentation.h"

namespace corv::desktop {

std::expected<AppState, std::string> setup_app(std::shared_ptr<MediaCampaignLaunch> launch,
                                               std::optional<std::filesystem::path> data_dir) {
  if (launch) {
    data_dir = launch->app_data_dir();
  } else if (!data_dir) {
    data_dir = backend_session::default_app_data_dir();
    if (!data_dir) return std::unexpected(std::string("app_data_dir should resolve: neither XDG_DATA_HOME nor HOME is set"));
  }
  if (data_dir->is_relative()) data_dir = std::filesystem::absolute(*data_dir);
  auto services = backend_session::build_backend_services(*data_dir, std::string(kRuntimeLabel));
  if (!services) return std::unexpected(services.error().display());
  AppState state;
  state.services = std::move(*services);
  state.instrumentation = instrumentation_from_env(*data_dir);
  state.campaign = std::move(launch);
  // The callback reaches the log through a weak reference: it never keeps the log alive by itself.
  auto callback = std::make_shared<backend_session::InstrumentationCallback>();
  std::weak_ptr<InstrumentationLog> log = state.instrumentation;
  callback->enabled = [log] {
    auto held = log.lock();
    return held && held->is_enabled();
  };
  callback->record = [log](std::string_view target, std::string_view name, json::Value payload) {
    if (auto held = log.lock()) (void)held->record_backend_event(target, name, std::move(payload));
  };
  state.services->set_instrumentation_callback(std::move(callback));
  return state;
}

}  // namespace corv::desktop
