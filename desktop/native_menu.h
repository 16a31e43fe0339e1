#pragma once

// The window's native application menu, built by the page through the bridge's menu services.
//
// The page holds menus, submenus and items by resource id: `create_default` makes the shell's default
// menu (File, Edit, View, Window and an empty Help submenu under kHelpSubmenuId), `get` looks an entry
// up by its id anywhere below a menu, `new_item` makes an item whose action calls back into the page,
// `prepend` puts an item first in a menu or submenu, `set_as_app_menu` shows a menu as the window's
// menu bar (answering the menu shown before, under a fresh resource id) and `close` releases a
// resource id. The installed menu stays shown after the page released its id.
//
// Keys belong to the page: no entry carries an accelerator or a mnemonic, and the toolkit's own
// menu-bar key (F10) is switched off, so Ctrl+A/C/V/X/D/F/S, F10 and Shift+F10 reach the web view.
//
// All calls happen on the GTK main loop.

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace corv::desktop {

inline constexpr std::string_view kHelpSubmenuId = "corvantiline-help";

// The shell actions behind the default menu's entries.
enum class MenuRole { undo, redo, cut, copy, paste, select_all, fullscreen, minimize, maximize, close_window, quit };

class NativeMenus {
 public:
  struct Node;
  using Action = std::function<void()>;

  // `host` is a vertical box; the menu bar, when one is installed, becomes its first child.
  // `on_role` runs the default entries' actions.
  NativeMenus(GtkBox* host, std::function<void(MenuRole)> on_role);
  ~NativeMenus();
  NativeMenus(const NativeMenus&) = delete;
  NativeMenus& operator=(const NativeMenus&) = delete;

  std::uint64_t create_default();
  // The entry with `id` below the menu or submenu `rid`, under a fresh resource id; none when absent.
  std::expected<std::optional<std::uint64_t>, std::string> get(std::uint64_t rid, std::string_view id);
  std::uint64_t new_item(std::string id, std::string text, bool enabled, Action action);
  // A fresh, empty menu (no entries at all).
  std::uint64_t new_menu(std::string id);
  std::expected<void, std::string> prepend(std::uint64_t container, std::uint64_t item);
  std::expected<std::optional<std::uint64_t>, std::string> set_as_app_menu(std::uint64_t rid);
  std::expected<void, std::string> close(std::uint64_t rid);

  // What the page learns of a resource: {"rid", "id", "kind"} with kind "Menu", "Submenu" or "MenuItem".
  std::expected<json::Value, std::string> describe(std::uint64_t rid) const;

  // The menu bar shown now (null when none); for tests.
  GtkWidget* menu_bar() const { return bar_; }

 private:
  std::uint64_t hold(std::shared_ptr<Node> node);
  std::expected<std::shared_ptr<Node>, std::string> lookup(std::uint64_t rid) const;
  void rebuild();
  void forget_bar();

  GtkBox* host_;
  std::function<void(MenuRole)> on_role_;
  std::map<std::uint64_t, std::shared_ptr<Node>> resources_;
  std::uint64_t next_rid_ = 1;
  std::shared_ptr<Node> installed_;
  GtkWidget* bar_ = nullptr;
};

// Serves one "plugin:menu|..." or "plugin:resources|close" call. `args` is the call's argument object;
// `item_action` makes the callback of a new item from the channel id the page sent as its handler.
std::expected<json::Value, std::string> serve_menu_call(NativeMenus& menus, std::string_view key, const json::Value& args,
                                                        const std::function<NativeMenus::Action(std::uint64_t)>& item_action);

}  // namespace corv::desktop
