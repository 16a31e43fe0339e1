// The application menu in a real GTK window (run under xvfb-run): the default menu with its Help
// submenu, an item prepended there and chosen, the earlier menu restored, released resources, and the
// page's keys reaching the content instead of the menu bar.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "desktop/native_menu.h"

namespace corv::desktop {
namespace {

// Members are initialised in declaration order, so the column and the role list exist before the
// menus that use them. The callback holds this object's address, so a Window must stay where it
// was made. The destructor destroys the widgets while the menus member is still alive.
struct Window {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* content = gtk_entry_new();
  std::vector<MenuRole> roles;
  NativeMenus menus{GTK_BOX(column), [this](MenuRole role) { roles.push_back(role); }};

  Window() {
    // Packed from the end, so a child packed from the start of the column sits above it.
    gtk_box_pack_end(GTK_BOX(column), content, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_widget_show_all(window);
    // Gives the entry the keyboard focus, which the key test needs: the window passes keys on to
    // its focused widget.
    gtk_widget_grab_focus(content);
  }
  ~Window() { gtk_widget_destroy(window); }
};

std::string label_of(GtkWidget* item) {
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text ? text : "";
}

// The list is a fresh copy to free, but the widgets still belong to the shell; the pointers hold
// only while its items exist.
std::vector<GtkWidget*> entries(GtkWidget* shell) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it; it = it->next) out.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  return out;
}

std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  // A separator is a menu item too and would otherwise read as an empty label.
  for (GtkWidget* item : entries(shell)) out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-" : label_of(item));
  return out;
}

// Null means either that no item has this label or that the first one with it has no submenu.
GtkWidget* submenu_named(GtkWidget* bar, const std::string& name) {
  for (GtkWidget* item : entries(bar)) {
    if (label_of(item) == name) return gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
  }
  return nullptr;
}

// A lookup answers in two layers: the outer one tells whether the call succeeded, the inner one
// whether the menu has such an entry.
std::uint64_t help_of(NativeMenus& menus, std::uint64_t menu) {
  auto help = menus.get(menu, kHelpSubmenuId);
  EXPECT_TRUE(help && *help);
  EXPECT_EQ(menus.describe(**help)->at("kind"), "Submenu");
  return **help;
}

TEST(NativeMenu, TheDefaultMenuTakesAnItemAtTheTopOfHelpAndRestoresTheEarlierMenuOnRemoval) {
  Window w;
  const auto earlier = w.menus.create_default();
  ASSERT_FALSE(*w.menus.set_as_app_menu(earlier));  // nothing was installed before
  EXPECT_EQ(labels(w.menus.menu_bar()), (std::vector<std::string>{"File", "Edit", "View", "Window"}));  // Help is empty

  // What the page does: a fresh default menu, Help found by its fixed id, the item prepended, installed.
  const auto menu = w.menus.create_default();
  int chosen = 0;
  // A first item goes in beforehand, so the order checked below proves that the second was put on
  // top and not just added to an empty submenu.
  const auto existing = w.menus.new_item("first", "First", true, nullptr);
  ASSERT_TRUE(w.menus.prepend(help_of(w.menus, menu), existing));
  const auto item = w.menus.new_item("legal-information", "Legal Information\u2026", true, [&] { ++chosen; });
  ASSERT_TRUE(w.menus.prepend(help_of(w.menus, menu), item));
  auto previous = w.menus.set_as_app_menu(menu);
  // The inner value is the handle of the menu just replaced, kept for the restoring step.
  ASSERT_TRUE(previous && *previous);
  EXPECT_EQ(labels(w.menus.menu_bar()), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  GtkWidget* help = submenu_named(w.menus.menu_bar(), "Help");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(labels(help), (std::vector<std::string>{"Legal Information\u2026", "First"}));
  EXPECT_EQ(labels(submenu_named(w.menus.menu_bar(), "Edit")),
            (std::vector<std::string>{"Undo", "Redo", "-", "Cut", "Copy", "Paste", "-", "Select All"}));

  // Emits the item's activation directly, so no menu has to be opened and no pointer moved.
  gtk_menu_item_activate(GTK_MENU_ITEM(entries(help)[0]));
  EXPECT_EQ(chosen, 1);
  // Separators count in the index: Undo 0, Redo 1, separator 2, Cut 3, Copy 4. A predefined item
  // reports its role through the window's callback.
  gtk_menu_item_activate(GTK_MENU_ITEM(entries(submenu_named(w.menus.menu_bar(), "Edit"))[4]));
  EXPECT_EQ(w.roles, (std::vector<MenuRole>{MenuRole::copy}));

  // The remover: the earlier menu back, the page's handles released.
  auto restored = w.menus.set_as_app_menu(**previous);
  ASSERT_TRUE(restored && *restored);
  EXPECT_EQ(labels(w.menus.menu_bar()), (std::vector<std::string>{"File", "Edit", "View", "Window"}));
  // Closed once the earlier menu is back on the bar. From then on the handle is dead: a second
  // close names it in its error, and prepending to it fails although the item itself is still
  // open.
  ASSERT_TRUE(w.menus.close(menu));
  EXPECT_EQ(w.menus.close(menu).error(), "menu resource " + std::to_string(menu) + " does not exist");
  EXPECT_FALSE(w.menus.prepend(menu, item));
}

TEST(NativeMenu, LookupsAndMisuseAnswerPlainly) {
  Window w;
  const auto menu = w.menus.create_default();
  // A missing entry is a successful call with an empty answer, while the unknown handle 999 below
  // makes the call itself fail.
  EXPECT_FALSE(*w.menus.get(menu, "no-such-entry"));
  const auto item = w.menus.new_item("x", "X", true, nullptr);
  EXPECT_FALSE(w.menus.prepend(item, item));
  EXPECT_FALSE(w.menus.set_as_app_menu(item));
  EXPECT_FALSE(w.menus.get(999, "x"));

  // The wire form the page uses.
  auto none = [](std::uint64_t) -> NativeMenus::Action { return nullptr; };
  auto created = serve_menu_call(w.menus, "plugin:menu|create_default", json::Value::object(), none);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("kind"), "Menu");
  auto help = serve_menu_call(w.menus, "plugin:menu|get", {{"rid", created->at("rid")}, {"id", kHelpSubmenuId}}, none);
  ASSERT_TRUE(help);
  EXPECT_EQ(help->at("id"), kHelpSubmenuId);
  // Starts at 0, so the 7 expected later can only come from the item's action.
  std::uint64_t channel = 0;
  // The resolver receives the number after the prefix, here 7, and returns the action to store.
  // The variable changes when the item is activated, not when it is made.
  auto made = serve_menu_call(
      w.menus, "plugin:menu|new",
      {{"kind", "MenuItem"}, {"options", {{"id", "a"}, {"text", "A"}, {"handler", "__CHANNEL__:7"}}}},
      [&](std::uint64_t id) -> NativeMenus::Action { return [&channel, id] { channel = id; }; });
  ASSERT_TRUE(made);
  EXPECT_FALSE(serve_menu_call(w.menus, "plugin:menu|new",
                               {{"kind", "MenuItem"}, {"options", {{"text", "A"}, {"handler", "not a channel"}}}}, none));
  ASSERT_TRUE(serve_menu_call(w.menus, "plugin:menu|prepend",
                              {{"rid", help->at("rid")}, {"kind", "Submenu"}, {"items", {{{"rid", made->at("rid")}}}}}, none));
  auto before = serve_menu_call(w.menus, "plugin:menu|set_as_app_menu", {{"rid", created->at("rid")}}, none);
  ASSERT_TRUE(before);
  // JSON null is the wire form of no earlier menu.
  EXPECT_TRUE(before->is_null());
  gtk_menu_item_activate(GTK_MENU_ITEM(entries(submenu_named(w.menus.menu_bar(), "Help"))[0]));
  EXPECT_EQ(channel, 7u);
  EXPECT_TRUE(serve_menu_call(w.menus, "plugin:resources|close", {{"rid", created->at("rid")}}, none));
  EXPECT_FALSE(serve_menu_call(w.menus, "plugin:menu|get", {{"id", "x"}}, none));
}

struct KeySeen {
  guint keyval;
  GdkModifierType state;
};

// Builds a key press and hands it to the toplevel, whose own key handling runs before the focused
// widget gets the event. Delivery is synchronous, so handlers have run on return.
void send_key(GtkWidget* window, guint keyval, GdkModifierType state) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // Freeing the event drops a reference to its window, so one is taken here.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = keyval;
  event->key.state = state;
  event->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // Uses the first key that produces the symbol; the hardware code stays 0 when the keymap has
  // none.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(window, event);
  gdk_event_free(event);
}

TEST(NativeMenu, ThePagesKeysReachTheContentNotTheMenuBar) {
  Window w;
  const auto menu = w.menus.create_default();
  const auto item = w.menus.new_item("legal-information", "Legal Information\u2026", true, nullptr);
  ASSERT_TRUE(w.menus.prepend(help_of(w.menus, menu), item));
  ASSERT_TRUE(w.menus.set_as_app_menu(menu));
  while (gtk_events_pending()) gtk_main_iteration();

  std::vector<KeySeen> seen;
  // Returning TRUE ends the handling of the key here, so the entry neither edits its text nor
  // passes the key on.
  g_signal_connect(w.content, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                     static_cast<std::vector<KeySeen>*>(data)->push_back({key->keyval, GdkModifierType(key->state)});
                     return TRUE;
                   }),
                   &seen);
  // Besides editing shortcuts, these are keys GTK may claim for menus: F10 for the bar, Shift+F10
  // for a context menu, Alt+F and Alt+H as mnemonics.
  const std::vector<KeySeen> keys{
      {GDK_KEY_a, GDK_CONTROL_MASK}, {GDK_KEY_c, GDK_CONTROL_MASK}, {GDK_KEY_v, GDK_CONTROL_MASK},
      {GDK_KEY_x, GDK_CONTROL_MASK}, {GDK_KEY_d, GDK_CONTROL_MASK}, {GDK_KEY_f, GDK_CONTROL_MASK},
      {GDK_KEY_s, GDK_CONTROL_MASK}, {GDK_KEY_F10, GdkModifierType(0)}, {GDK_KEY_F10, GDK_SHIFT_MASK},
      {GDK_KEY_f, GDK_MOD1_MASK},    {GDK_KEY_h, GDK_MOD1_MASK},
  };
  for (const auto& key : keys) send_key(w.window, key.keyval, key.state);
  // Stops the test on a lost or repeated key, since the loop below indexes both lists together.
  ASSERT_EQ(seen.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(seen[i].keyval, keys[i].keyval) << i;
    // Compares only the modifiers that count for accelerators, leaving out lock states.
    EXPECT_EQ(seen[i].state & gtk_accelerator_get_default_mod_mask(), keys[i].state) << i;
  }
  // No item selected means that no key opened the bar; no accelerator group on the window means
  // that none can take a shortcut first.
  EXPECT_EQ(gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(w.menus.menu_bar())), nullptr);
  EXPECT_EQ(gtk_accel_groups_from_object(G_OBJECT(w.window)), nullptr);
}

}  // namespace
}  // namespace corv::desktop

// GTK must be initialised before a test creates its widgets, hence a main of its own.
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
