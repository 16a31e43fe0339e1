#pragma once

// The application configuration compiled into the program: product identity, the main window, the
// content-security policy of the served pages, and the access list that admits the page's calls.
// Nothing here is read from a file or the environment.

#include <string>
#include <string_view>

#include "core/backend_session/app_data_dir.h"

namespace corv::desktop {

inline constexpr std::string_view kProductName = "Corvantiline";
inline constexpr std::string_view kVersion = "0.8.7";
inline constexpr std::string_view kIdentifier = backend_session::kAppIdentifier;

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = kProductName;
  std::string_view page = "index.html";
  int width = 1100;   // inner size, logical pixels
  int height = 720;
  bool resizable = true;
  bool zoom_hotkeys = false;
  bool drag_drop_native = false;
};
inline constexpr WindowConfig kMainWindow{};
inline constexpr int kCampaignWindowWidth = 1440;
inline constexpr int kCampaignWindowHeight = 870;

// The scheme under which the window loads the embedded assets ("corvantiline://localhost/...").
inline constexpr std::string_view kAssetScheme = "corvantiline";
inline constexpr std::string_view kAssetOrigin = "corvantiline://localhost";

// The policy sent as a response header with every HTML page, in the desktop window and in browser
// mode alike: the page's own origin and scheme, in-memory blob: and data: resources, no inline
// script, connections only to the page's own origin.
std::string content_security_policy();

enum class Admission { admitted, not_allowed, not_found };

// Whether a call of `key` (an application command's name, or "plugin:GROUP|COMMAND" for a shell
// service) from the window `window_label`, made by the shell's own page when `local_page`, may run.
// A key no permission names is not found; a known key outside the grant, or a call from another
// window or origin, is not allowed.
Admission admit_command(std::string_view key, std::string_view window_label, bool local_page);

// "Command KEY not found" / "Command KEY not allowed by ACL".
std::string admission_refusal(Admission admission, std::string_view key);

}  // namespace corv::desktop
