/*
 * Decides which calls of the page may run and builds the content-security policy. A key is first
 * matched against the application's commands and the granted services, then the calling window and
 * origin are checked; the denied list serves only to choose between the two kinds of refusal.
 */
#include "desktop/app_config.h"

#include <algorithm>
#include <array>

#include "desktop/command_table.h"

namespace corv::desktop {
namespace {

// The shell services the page may use: dialogs, read-only window queries and the application menu.
constexpr std::array<std::string_view, 17> kGrantedServices = {
    "plugin:dialog|message",        "plugin:dialog|open",          "plugin:dialog|save",
    "plugin:window|inner_size",     "plugin:window|outer_size",    "plugin:window|inner_position",
    "plugin:window|outer_position", "plugin:window|scale_factor",  "plugin:window|is_maximized",
    "plugin:window|is_fullscreen",  "plugin:window|title",         "plugin:menu|create_default",
    "plugin:menu|new",              "plugin:menu|get",             "plugin:menu|prepend",
    "plugin:menu|set_as_app_menu",  "plugin:resources|close",
};

// Services that exist but are never granted: everything that moves, resizes, closes, retitles or
// creates windows and web views.
constexpr std::array<std::string_view, 16> kDeniedServices = {
    "plugin:window|set_size",     "plugin:window|set_position",    "plugin:window|close",
    "plugin:window|destroy",      "plugin:window|set_title",       "plugin:window|hide",
    "plugin:window|show",         "plugin:window|minimize",        "plugin:window|maximize",
    "plugin:window|set_fullscreen", "plugin:window|create",        "plugin:window|start_dragging",
    "plugin:webview|create_webview", "plugin:webview|set_webview_size", "plugin:webview|webview_close",
    "plugin:webview|set_webview_position",
};

// Compares whole keys, case included, and needs no sorting. An array size larger than its number
// of entries would add empty views, which an empty key would match.
bool contains(const auto& list, std::string_view key) { return std::find(list.begin(), list.end(), key) != list.end(); }

}  // namespace

std::string content_security_policy() {
  const std::string scheme = std::string(kAssetScheme) + ":";
  // Scripts have no directive of their own and fall back to default-src, which allows no inline
  // code; 'unsafe-inline' holds for styles alone. Adding a script-src would replace that fallback
  // entirely.
  return "base-uri 'self'; connect-src 'self'; default-src 'self' " + scheme + "; font-src 'self' data: " + scheme +
         "; form-action 'self'; frame-ancestors 'none'; img-src 'self' " + scheme +
         " blob: data:; media-src 'self' " + scheme + " blob:; object-src 'none'; style-src 'self' 'unsafe-inline'; "
         "worker-src 'self' blob: " + scheme;
}

Admission admit_command(std::string_view key, std::string_view window_label, bool local_page) {
  const bool granted = find_shell_command(key).has_value() || contains(kGrantedServices, key);
  if (granted) {
    // Both conditions must hold: a foreign page inside the main window is refused just like the
    // shell's own page in another window.
    return window_label == kMainWindow.label && local_page ? Admission::admitted : Admission::not_allowed;
  }
  // For example, "plugin:window|close" is not allowed, while a key in none of the lists is not
  // found.
  return contains(kDeniedServices, key) ? Admission::not_allowed : Admission::not_found;
}

// Meant for refusals only: every value other than not_allowed, admitted included, yields the "not
// found" text.
std::string admission_refusal(Admission admission, std::string_view key) {
  if (admission == Admission::not_allowed) return "Command " + std::string(key) + " not allowed by ACL";
  return "Command " + std::string(key) + " not found";
}

}  // namespace corv::desktop
