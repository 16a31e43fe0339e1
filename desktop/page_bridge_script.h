#pragma once

// The script the window injects into its page before the page's own scripts run. It places the
// desktop marker global `window.__CORVANTILINE__` with:
//
//   invoke(cmd, args)   one call through the script-message bridge; resolves to the answer value or
//                       rejects with the failure text (a string). Every message of a channel passed
//                       in the top-level arguments reaches its handler before the call settles.
//   Channel             new Channel(onmessage): a per-call progress channel; place it as an argument
//                       value (e.g. `onProgress`) and each message body, parsed as JSON, reaches
//                       `onmessage` once, in the order sent.
//   onBeforeClose(fn)   `fn` (which may answer a promise) runs before Quit or Close Window ends the
//                       program; the shell calls `window.__CORVANTILINE_BEFORE_CLOSE__()`, which
//                       settles once every such handler has, and waits for it (bounded).
//
// Shell services use the same invoke with their keys, e.g. invoke("plugin:dialog|open",
// {options: {directory: true}}) or invoke("plugin:window|inner_size"). The application menu is built
// with "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|new" (a MenuItem whose
// `options.handler` is a Channel: each choice of the item sends it one message, and the channel
// outlives the call), "plugin:menu|prepend", "plugin:menu|set_as_app_menu" and
// "plugin:resources|close" (see native_menu.h).

#include <string_view>

namespace corv::desktop {

extern const std::string_view kPageBridgeScript;

// Also injected: reports the color-scheme the page sets on its root element ("light", "dark", or
// another value when the system decides) to the handler `kAppearanceHandlerName` whenever it changes.
extern const std::string_view kPageAppearanceScript;
inline constexpr const char* kAppearanceHandlerName = "corvantilineAppearance";

// The name of the script-message handler and of the page function that receives channel messages.
inline constexpr const char* kBridgeHandlerName = "corvantiline";
inline constexpr const char* kDeliverFunction = "__CORVANTILINE_DELIVER__";
inline constexpr const char* kBeforeCloseFunction = "__CORVANTILINE_BEFORE_CLOSE__";

}  // namespace corv::desktop
