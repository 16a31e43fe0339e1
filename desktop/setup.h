#pragma once

// Setup of the shell, once per process before any call is served: the back-end data directory, the
// one BackendServices with its operation log and in-memory records database, the instrumentation
// log started from the environment, and the callback that carries the core's events into it.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/media_campaign.h"

namespace corv::backend_session {
class BackendServices;
}

namespace corv::desktop {

class InstrumentationLog;

inline constexpr std::string_view kRuntimeLabel = "desktop";

struct AppState {
  std::shared_ptr<backend_session::BackendServices> services;
  std::shared_ptr<InstrumentationLog> instrumentation;
  std::shared_ptr<MediaCampaignLaunch> campaign;  // null outside the media-campaign mode
};

// The campaign's "app-data" directory when a launch is given (it wins over `data_dir`), else
// `data_dir`, else the default (backend_session::default_app_data_dir). Fails with the records database's or the directory's error text.
std::expected<AppState, std::string> setup_app(std::shared_ptr<MediaCampaignLaunch> launch,
                                               std::optional<std::filesystem::path> data_dir);

}  // namespace corv::desktop
