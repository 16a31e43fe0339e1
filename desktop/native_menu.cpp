/*
 * Keeps menus as trees of nodes and draws the installed one as a GTK menu bar. Callers hold nodes
 * by number: serve_menu_call turns a named call with JSON arguments into a NativeMenus method and
 * answers with a description that carries the number. The tree is what counts and the widgets are
 * a copy of it, so a change while a menu is installed destroys the bar and builds a new one. Nodes
 * are shared by pointer between the number table, their parents, the installed menu and the live
 * GTK entries, and a node lasts as long as one of these holds it.
 */
#include "desktop/native_menu.h"

#include <charconv>

namespace corv::desktop {

// One type serves all four kinds, and unused fields stay empty. Nodes are built by position
// (Node{kind, id, text, ...}), so adding or moving a field means going through each of those
// places.
struct NativeMenus::Node {
  enum class Kind { menu, submenu, item, separator };
  Kind kind;
  std::string id;
  std::string text;
  bool enabled = true;
  // Set for the built-in entries, whose effect the `on_role` callback carries out. When an entry
  // is chosen, a role takes precedence over an action.
  std::optional<MenuRole> role;
  // May be empty; choosing such an item without a role does nothing.
  Action action;
  std::vector<std::shared_ptr<Node>> children;
};

namespace {

using Node = NativeMenus::Node;
using Kind = Node::Kind;

std::shared_ptr<Node> entry(std::string id, std::string text, MenuRole role) {
  return std::make_shared<Node>(Node{Kind::item, std::move(id), std::move(text), true, role, nullptr, {}});
}
std::shared_ptr<Node> separator() { return std::make_shared<Node>(Node{Kind::separator, "", "", true, {}, nullptr, {}}); }
std::shared_ptr<Node> submenu(std::string id, std::string text, std::vector<std::shared_ptr<Node>> children) {
  return std::make_shared<Node>(Node{Kind::submenu, std::move(id), std::move(text), true, {}, nullptr, std::move(children)});
}

// Builds a new tree on each call, so changing one default menu leaves others alone. The second
// "Close Window" has an id of its own because a lookup returns the first match. "Help" starts
// without entries and therefore does not show until something is put into it.
std::shared_ptr<Node> default_menu() {
  std::vector<std::shared_ptr<Node>> top{
      submenu("corvantiline-file", "File",
              {entry("corvantiline-close-window", "Close Window", MenuRole::close_window),
               entry("corvantiline-quit", "Quit", MenuRole::quit)}),
      submenu("corvantiline-edit", "Edit",
              {entry("corvantiline-undo", "Undo", MenuRole::undo), entry("corvantiline-redo", "Redo", MenuRole::redo),
               separator(), entry("corvantiline-cut", "Cut", MenuRole::cut),
               entry("corvantiline-copy", "Copy", MenuRole::copy), entry("corvantiline-paste", "Paste", MenuRole::paste),
               separator(), entry("corvantiline-select-all", "Select All", MenuRole::select_all)}),
      submenu("corvantiline-view", "View", {entry("corvantiline-fullscreen", "Toggle Full Screen", MenuRole::fullscreen)}),
      submenu("corvantiline-window", "Window",
              {entry("corvantiline-minimize", "Minimize", MenuRole::minimize),
               entry("corvantiline-maximize", "Maximize", MenuRole::maximize), separator(),
               entry("corvantiline-close-window-2", "Close Window", MenuRole::close_window)}),
      submenu(std::string(kHelpSubmenuId), "Help", {}),
  };
  return std::make_shared<Node>(Node{Kind::menu, "corvantiline-default-menu", "", true, {}, nullptr, std::move(top)});
}

// Searches depth first, in the order of display, and returns the first match. The root itself is
// not compared, and separators do not match. For "corvantiline-copy" it goes through all of File
// before it reaches Edit.
std::shared_ptr<Node> find(const std::shared_ptr<Node>& root, std::string_view id) {
  for (const auto& child : root->children) {
    if (child->kind != Kind::separator && child->id == id) return child;
    if (child->kind == Kind::submenu) {
      if (auto found = find(child, id)) return found;
    }
  }
  return nullptr;
}

// One GTK entry per node; an empty submenu is left out, as a menu with nothing to choose.
struct Activation {
  // Points into the NativeMenus object that owns the bar, so the entries must be gone before that
  // object is.
  std::function<void(MenuRole)>* on_role;
  // Shares the node, so an entry on screen keeps its action even after the page has closed its
  // number.
  std::shared_ptr<Node> node;
};

// Works through the children in order and calls itself for each submenu with entries, so the GTK
// menus nest as the nodes do. A submenu's own entry gets no "activate" handler; it just opens its
// menu.
void append_entries(GtkMenuShell* shell, const std::shared_ptr<Node>& parent, std::function<void(MenuRole)>* on_role) {
  for (const auto& node : parent->children) {
    if (node->kind == Kind::separator) {
      gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
      continue;
    }
    if (node->kind == Kind::submenu && node->children.empty()) continue;
    // Plain labels: an underscore is no mnemonic, so Alt+letter stays the page's.
    GtkWidget* item = gtk_menu_item_new_with_label(node->text.c_str());
    gtk_widget_set_sensitive(item, node->enabled);
    if (node->kind == Kind::submenu) {
      GtkWidget* menu = gtk_menu_new();
      append_entries(GTK_MENU_SHELL(menu), node, on_role);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    } else {
      // Owned by the signal connection: the notifier passed below deletes it when GTK drops the
      // handler, so nothing here frees it.
      auto* activation = new Activation{on_role, node};
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            const auto* activation = static_cast<Activation*>(data);
            if (activation->node->role) {
              (*activation->on_role)(*activation->node->role);
            } else if (activation->node->action) {
              // The action may replace the menu bar; keep the node alive while it runs.
              auto node = activation->node;
              node->action();
            }
          }),
          activation, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(shell, item);
  }
}

// These are the names the page uses in its "new" calls, where "Menu" and "MenuItem" are accepted.
// Items fall under the default.
std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::menu:
      return "Menu";
    case Kind::submenu:
      return "Submenu";
    default:
      return "MenuItem";
  }
}

// Reads the number as signed first, so that -1 is refused and does not turn into a huge unsigned
// id. `key` also appears in the message.
std::expected<std::uint64_t, std::string> rid_arg(const json::Value& args, std::string_view key = "rid") {
  auto found = args.find(std::string(key));
  if (found == args.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0) {
    return std::unexpected("menu call needs a resource id `" + std::string(key) + "`");
  }
  return found->get<std::uint64_t>();
}

// Takes the number from a text such as "__CHANNEL__:7", here 7. Other types and other prefixes
// give no value.
std::optional<std::uint64_t> channel_id(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::uint64_t id = 0;
  const char* begin = text.data() + prefix.size();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, id);
  // The whole rest must be digits: "7x" leaves `ptr` before the end, "-7" has no digit at its
  // start, and a number beyond 64 bits sets `ec`.
  if (ec != std::errc() || ptr != end || begin == end) return std::nullopt;
  return id;
}

}  // namespace

// No bar is made here; the first one appears when set_as_app_menu is called. The setting below
// belongs to the GtkSettings object of the host, so it also covers other widgets that use the same
// settings.
NativeMenus::NativeMenus(GtkBox* host, std::function<void(MenuRole)> on_role) : host_(host), on_role_(std::move(on_role)) {
  // F10 would open the menu bar before the page sees the key.
  g_object_set(gtk_widget_get_settings(GTK_WIDGET(host_)), "gtk-menu-bar-accel", "", nullptr);
}

NativeMenus::~NativeMenus() {
  // Runs before the members are destroyed, as the bar's entries still point to `on_role_`.
  if (bar_) gtk_widget_destroy(bar_);
}

// The bar belongs to the host's widget tree: `bar_` turns null when the window goes first.
void NativeMenus::forget_bar() {
  // Without this, GTK would go on writing to `bar_` when the old bar dies, even after it points to
  // another one.
  if (bar_) g_object_remove_weak_pointer(G_OBJECT(bar_), reinterpret_cast<gpointer*>(&bar_));
}

// Numbers go up by one and a closed one is not handed out again, so a stale number gives an error
// and not some other node. The same node may be held under several numbers.
std::uint64_t NativeMenus::hold(std::shared_ptr<Node> node) {
  const std::uint64_t rid = next_rid_++;
  resources_.emplace(rid, std::move(node));
  return rid;
}

std::expected<std::shared_ptr<Node>, std::string> NativeMenus::lookup(std::uint64_t rid) const {
  auto found = resources_.find(rid);
  if (found == resources_.end()) return std::unexpected("menu resource " + std::to_string(rid) + " does not exist");
  return found->second;
}

// The new menu is held but not shown; set_as_app_menu does that.
std::uint64_t NativeMenus::create_default() { return hold(default_menu()); }

std::uint64_t NativeMenus::new_menu(std::string id) {
  return hold(std::make_shared<Node>(Node{Kind::menu, std::move(id), "", true, {}, nullptr, {}}));
}

// An unknown `rid` is an error, while an `id` that matches nothing is a success without a value.
// Each hit gets a new number, even for a node that already has one, and the caller closes it
// separately.
std::expected<std::optional<std::uint64_t>, std::string> NativeMenus::get(std::uint64_t rid, std::string_view id) {
  auto root = lookup(rid);
  if (!root) return std::unexpected(root.error());
  auto found = find(*root, id);
  if (!found) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(hold(std::move(found)));
}

// The item belongs to no menu until it is prepended to one.
std::uint64_t NativeMenus::new_item(std::string id, std::string text, bool enabled, Action action) {
  return hold(std::make_shared<Node>(Node{Kind::item, std::move(id), std::move(text), enabled, {}, std::move(action), {}}));
}

std::expected<void, std::string> NativeMenus::prepend(std::uint64_t container, std::uint64_t item) {
  auto parent = lookup(container);
  if (!parent) return std::unexpected(parent.error());
  auto child = lookup(item);
  if (!child) return std::unexpected(child.error());
  // Items and separators are refused as containers.
  if ((*parent)->kind != Kind::menu && (*parent)->kind != Kind::submenu) {
    return std::unexpected(std::string("menu resource ") + std::to_string(container) + " holds no entries");
  }
  if (*parent == *child || ((*child)->kind == Kind::submenu && find(*child, (*parent)->id) == *parent)) {
    return std::unexpected(std::string("a menu entry cannot contain itself"));
  }
  (*parent)->children.insert((*parent)->children.begin(), *child);
  // Redraws whenever a menu is installed, without asking whether this container is part of it.
  if (installed_) rebuild();
  return {};
}

// The menu that was installed comes back under a new number, so the caller can put it back later
// even if its earlier number was closed. For the first menu there is no such number.
std::expected<std::optional<std::uint64_t>, std::string> NativeMenus::set_as_app_menu(std::uint64_t rid) {
  auto menu = lookup(rid);
  if (!menu) return std::unexpected(menu.error());
  // A submenu is refused too; the top of the bar has to be a node of kind `menu`.
  if ((*menu)->kind != Kind::menu) return std::unexpected("menu resource " + std::to_string(rid) + " is not a menu");
  std::shared_ptr<Node> previous = std::move(installed_);
  installed_ = *menu;
  rebuild();
  if (!previous) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(hold(std::move(previous)));
}

// Gives up the number, not the node: an item in the installed menu stays visible and keeps
// working.
std::expected<void, std::string> NativeMenus::close(std::uint64_t rid) {
  if (resources_.erase(rid) == 0) return std::unexpected("menu resource " + std::to_string(rid) + " does not exist");
  return {};
}

std::expected<json::Value, std::string> NativeMenus::describe(std::uint64_t rid) const {
  auto node = lookup(rid);
  if (!node) return std::unexpected(node.error());
  return json::Value{{"rid", rid}, {"id", (*node)->id}, {"kind", kind_name((*node)->kind)}};
}

// Needs `installed_` to be set, since its children are read below; both callers see to that.
void NativeMenus::rebuild() {
  if (bar_) {
    // The pointer is kept aside and the weak reference removed before the old bar is destroyed, so
    // `bar_` is free for the new one.
    GtkWidget* old = bar_;
    forget_bar();
    gtk_widget_destroy(old);
  }
  bar_ = gtk_menu_bar_new();
  g_object_add_weak_pointer(G_OBJECT(bar_), reinterpret_cast<gpointer*>(&bar_));
  append_entries(GTK_MENU_SHELL(bar_), installed_, &on_role_);
  gtk_box_pack_start(host_, bar_, FALSE, FALSE, 0);
  // pack_start adds the bar behind the children already in the box; position 0 brings it to the
  // front, above the page in a vertical box.
  gtk_box_reorder_child(host_, bar_, 0);
  // GTK widgets start hidden, so the bar and all its entries have to be shown after each rebuild.
  gtk_widget_show_all(bar_);
}

// Dispatches on the exact name of the call. A call that makes or finds a node answers with its
// description, others with null, and an unknown name is an error. `item_action` turns a channel
// number into what an item does when it is chosen, which keeps the page's channels out of this
// code.
std::expected<json::Value, std::string> serve_menu_call(NativeMenus& menus, std::string_view key, const json::Value& args,
                                                        const std::function<NativeMenus::Action(std::uint64_t)>& item_action) {
  const json::Value none;
  auto describe_optional = [&](std::optional<std::uint64_t> rid) -> std::expected<json::Value, std::string> {
    if (!rid) return json::Value();
    return menus.describe(*rid);
  };
  if (key == "plugin:menu|create_default") return menus.describe(menus.create_default());
  if (key == "plugin:menu|new") {
    // Missing options, or options that are no object, count as an empty object, so the lookups
    // below need no further test.
    const json::Value options = args.contains("options") && args["options"].is_object() ? args["options"] : json::Value::object();
    const std::string kind = args.value("kind", std::string("MenuItem"));
    const std::string id = options.value("id", std::string());
    if (kind == "Menu") return menus.describe(menus.new_menu(id));
    if (kind != "MenuItem") return std::unexpected("menu entries of kind " + kind + " are not available");
    if (!options.contains("text") || !options["text"].is_string()) return std::unexpected(std::string("a menu item needs a text"));
    NativeMenus::Action action;
    // A null handler counts as none, and the item is then made without an action. Any other value
    // must be a channel text.
    if (auto handler = options.find("handler"); handler != options.end() && !handler->is_null()) {
      auto channel = channel_id(*handler);
      if (!channel) return std::unexpected(std::string("a menu item's handler must be a channel"));
      action = item_action(*channel);
    }
    // The item is made last, after all checks, so a refused call leaves no number behind. Without
    // "enabled" it can be chosen.
    return menus.describe(menus.new_item(id, options["text"].get<std::string>(), options.value("enabled", true), std::move(action)));
  }
  if (key == "plugin:menu|get") {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    if (!args.contains("id") || !args["id"].is_string()) return std::unexpected(std::string("menu lookup needs an id"));
    auto found = menus.get(*rid, args["id"].get<std::string>());
    if (!found) return std::unexpected(found.error());
    // An id that matches nothing is answered with null, not with an error.
    return describe_optional(*found);
  }
  if (key == "plugin:menu|prepend") {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    const json::Value items = args.value("items", json::Value::array());
    if (!items.is_array()) return std::unexpected(std::string("menu prepend needs a list of items"));
    // The first of the list ends up first.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      // An entry may be an object with a "rid" or the bare number; a bare one is wrapped so that
      // the same check serves both. For a list [A, B] and a menu [X], B goes in first, giving [B,
      // X], and then A, giving [A, B, X].
      auto item = it->is_object() ? rid_arg(*it) : rid_arg(json::Value{{"rid", *it}});
      if (!item) return std::unexpected(item.error());
      // Stops at the first failure; the entries handled before it, which are those later in the
      // list, stay in the menu.
      if (auto done = menus.prepend(*rid, *item); !done) return std::unexpected(done.error());
    }
    return none;
  }
  if (key == "plugin:menu|set_as_app_menu") {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    auto previous = menus.set_as_app_menu(*rid);
    if (!previous) return std::unexpected(previous.error());
    // Null when no menu was installed before, else the description of the replaced one.
    return describe_optional(*previous);
  }
  if (key == "plugin:resources|close") {
    auto rid = rid_arg(args);
    if (!rid) return std::unexpected(rid.error());
    if (auto done = menus.close(*rid); !done) return std::unexpected(done.error());
    return none;
  }
  return std::unexpected(std::string(key) + ": not available");
}

}  // namespace corv::desktop
