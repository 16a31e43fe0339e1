/*
 * Runs the GTK window that hosts the page in a WebKit view and carries calls between the two.
 * run_window builds the parts and enters the main loop; a page message becomes a Call for the
 * bridge, whose answer and channel messages return through MainQueue, because they may be produced
 * on other threads while GTK and WebKit are used on the main loop. GtkPlatform shows dialogs and
 * serves window and menu requests. The C callbacks reach the one Shell through g_shell, so it must
 * be set before they can fire. Closing ends in end_process, not in a return.
 */
#include "desktop/gtk_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/json/parse.h"
#include "core/json/write.h"
#include "desktop/app_config.h"
#include "desktop/assets/asset_table.h"
#include "desktop/bridge.h"
#include "desktop/chosen_location.h"
#include "desktop/native_menu.h"
#include "desktop/page_bridge_script.h"
#include "desktop/task_pools.h"
#include "desktop/web_renderer.h"

namespace corv::desktop {
namespace {

using json::Value;

// Work handed to the main loop from any thread, run in the order posted.
class MainQueue {
 public:
  // One idle source serves a whole batch: posting A and B before the loop turns adds a single
  // source, and drain runs A, then B. The normal priority, higher than an idle source's default,
  // keeps tasks from waiting until the loop has nothing else to do.
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
  }

 private:
  // Runs on the main loop. The tasks are swapped out under the lock and run without it, so a task
  // may itself call post without deadlocking; what it posts gets a new source and runs after this
  // batch.
  static gboolean drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(queue->mutex_);
      tasks.swap(queue->tasks_);
      // Cleared together with the swap, under the same lock. Otherwise a post arriving in between
      // could see a scheduled drain that has already taken its tasks, and its own task would sit
      // unrun.
      queue->scheduled_ = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
};

struct Shell;
// Set once by run_window and not freed, so callbacks and queued tasks can use it for the rest of
// the process.
Shell* g_shell = nullptr;

// Flushes the C streams and leaves through _exit, which skips static destructors and atexit
// handlers. Worker threads may still be running, and they are cut off with the process instead of
// racing against teardown.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  ::_exit(0);
}

std::string page_url() { return std::string(kAssetOrigin) + "/" + std::string(kMainWindow.page); }

// The slash after the origin matters: without it, a longer host name that merely begins with the
// same text would match too. A null URI counts as not ours.
bool our_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kAssetOrigin) + "/");
}

class GtkPlatform final : public ShellPlatform {
 public:
  explicit GtkPlatform(MainQueue& queue) : queue_(queue) {}

  std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(const std::string& suggested,
                                                                               const FileFilter& filter) override {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, filter, suggested);
  }
  std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter& filter) override {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, filter, "");
  }
  // Calls GTK directly, so it has to be entered on the main loop, unlike the two dialog methods
  // above, which wait on a worker.
  void service_call(Call& call) override;
  [[noreturn]] void quit() override { end_process(); }

  // Both pointers are filled in by run_window before the page is loaded, so a page call finds them
  // set.
  GtkWindow* window = nullptr;
  NativeMenus* menus = nullptr;

 private:
  // Shows a native chooser on the main loop and waits (on this worker) for the user's choice.
  std::expected<std::optional<std::filesystem::path>, std::string> run_chooser(GtkFileChooserAction action,
                                                                               const FileFilter& filter,
                                                                               const std::string& suggested) {
    // The promise is shared because the posted task and the response callback are copyable
    // std::function objects, which a bare promise could not be captured in.
    auto chosen = std::make_shared<std::promise<Chosen>>();
    auto future = chosen->get_future();
    // filter and suggested are captured by value, so the task owns what it shows. Calling
    // run_chooser on the main loop would deadlock: get() would block the very loop that has to
    // show the dialog and deliver the response.
    queue_.post([this, action, filter, suggested, chosen] {
      show_chooser(action, &filter, suggested, [chosen](Chosen path) { chosen->set_value(std::move(path)); });
    });
    return future.get();
  }

 public:
  // The user's choice: none when cancelled, or the error text of a location that is no local path.
  using Chosen = std::expected<std::optional<std::filesystem::path>, std::string>;

  // Returns as soon as the dialog is shown; done runs later, once, on the main loop. filter is
  // read before the return, so a pointer to a caller's local is enough.
  void show_chooser(GtkFileChooserAction action, const FileFilter* filter, const std::string& suggested,
                    std::function<void(Chosen)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, window, action, nullptr, nullptr);
    if (filter) {
      GtkFileFilter* gfilter = gtk_file_filter_new();
      gtk_file_filter_set_name(gfilter, filter->name.c_str());
      // Each extension becomes a glob, so "csv" turns into "*.csv"; extensions are expected
      // without a dot.
      for (const auto& extension : filter->extensions) gtk_file_filter_add_pattern(gfilter, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), gfilter);
    }
    if (!suggested.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested.c_str());
    // Choosing a file that exists asks before it is replaced.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    // A C callback takes one pointer, so done moves to the heap. The response handler deletes it
    // and drops the chooser's reference, which makes that handler the end of both lifetimes.
    auto* callback = new std::function<void(Chosen)>(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       auto* done = static_cast<std::function<void(Chosen)>*>(data);
                       // Starts as "cancelled", and stays so for any response but accept, or if
                       // the chooser yields no URI. A location without a local path becomes an
                       // error, so the caller can tell it from a cancel.
                       Chosen path = std::nullopt;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog))) {
                           auto local = local_path_of_location(uri);
                           path = local ? Chosen(*local) : Chosen(std::unexpected(local.error()));
                           g_free(uri);
                         }
                       }
                       (*done)(std::move(path));
                       delete done;
                       g_object_unref(dialog);
                     }),
                     callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

 private:
  MainQueue& queue_;
};

// The member order carries meaning: members are constructed as declared, so queue exists before
// platform, which keeps a reference to it, and platform and pools exist before bridge, which is
// given both.
struct Shell {
  AppState& state;
  MainQueue queue;
  TaskPools pools;
  GtkPlatform platform{queue};
  Bridge bridge;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  explicit Shell(AppState& s)
      : state(s), bridge(s.services, s.instrumentation, s.campaign, platform, pools) {}
};

// ---- Shell services ----

Value physical_size(int width, int height, int scale) { return Value{{"width", width * scale}, {"height", height * scale}}; }

void GtkPlatform::service_call(Call& call) {
  const std::string& key = call.command;
  const Payload& payload = call.payload;
  // A copy of its own, because dialog answers come after this method has returned and the call may
  // be gone by then.
  Reply reply = call.reply;
  if (key.starts_with("plugin:menu|") || key == "plugin:resources|close") {
    // Missing or non-object arguments are treated as an empty object, so the lookups below can
    // fall back to their defaults.
    const Value args = payload.value && payload.value->is_object() ? *payload.value : Value::object();
    // An item's action sends one message on the channel the page gave it as its handler.
    auto item_action = [open = call.open_channel](std::uint64_t channel) -> NativeMenus::Action {
      // Without a way to open channels the item gets no action. Otherwise the opened sender is
      // kept inside the action, so each activation reuses it and sends the JSON text null.
      if (!open) return nullptr;
      return [send = open(channel)] { send("null"); };
    };
    auto answer = serve_menu_call(*menus, key, args, item_action);
    return reply(answer ? Answer(json::compact(*answer)) : Answer(std::unexpected(answer.error())));
  }
  // GTK measures in logical units and the page is answered in physical ones, so sizes and
  // positions are multiplied by this whole number: 1200 by 800 at scale 2 is reported as 2400 by
  // 1600.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  const Value args = payload.value && payload.value->is_object() ? *payload.value : Value::object();
  // Dialog options may be nested under "options" or stand directly among the arguments;
  // {"options":{"title":"A"}} and {"title":"A"} read alike from here on.
  const Value options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto answer = [&](const Value& value) { reply(json::compact(value)); };
  if (key == "plugin:window|inner_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window), &a);
    return answer(physical_size(a.width, a.height, scale));
  }
  if (key == "plugin:window|outer_size" || key == "plugin:window|outer_position" ||
      key == "plugin:window|inner_position") {
    GdkRectangle frame{};
    // A window that is not realized has no GdkWindow; the frame then stays all zero and is
    // answered as such.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_frame_extents(gdk, &frame);
    if (key == "plugin:window|outer_size") return answer(physical_size(frame.width, frame.height, scale));
    int x = frame.x, y = frame.y;
    if (key == "plugin:window|inner_position") gtk_window_get_position(window, &x, &y);
    return answer(Value{{"x", x * scale}, {"y", y * scale}});
  }
  if (key == "plugin:window|scale_factor") return answer(Value(static_cast<double>(scale)));
  if (key == "plugin:window|is_maximized") return answer(Value(static_cast<bool>(gtk_window_is_maximized(window))));
  if (key == "plugin:window|is_fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // The null test comes first, so a window that is not realized answers false.
    return answer(Value(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0));
  }
  if (key == "plugin:window|title") return answer(Value(gtk_window_get_title(window)));
  if (key == "plugin:dialog|open" || key == "plugin:dialog|save") {
    const bool save = key == "plugin:dialog|save";
    const bool directory = options.value("directory", false);
    std::optional<FileFilter> filter;
    // Only the first filter of the list is used. Extensions that are not strings are skipped, and
    // without a usable list the chooser shows no filter.
    if (auto filters = options.find("filters"); filters != options.end() && filters->is_array() && !filters->empty()) {
      const Value& first = filters->front();
      FileFilter f{first.value("name", std::string()), {}};
      if (first.contains("extensions") && first["extensions"].is_array()) {
        for (const auto& e : first["extensions"]) {
          if (e.is_string()) f.extensions.push_back(e.get<std::string>());
        }
      }
      filter = std::move(f);
    }
    // The directory flag counts for opening only; a save request ignores it.
    const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    // The pointer refers to a local of this block, which works because show_chooser reads it
    // before returning. The page gets the path as a string, null when the user cancelled, or an
    // error.
    return show_chooser(action, filter ? &*filter : nullptr, options.value("defaultPath", std::string()),
                        [reply](Chosen path) {
                          if (!path) return reply(std::unexpected(path.error()));
                          // A path on this platform is plain bytes and JSON text is UTF-8, so
                          // bytes that are not valid UTF-8 are converted with loss.
                          reply(json::compact(*path ? Value(json::to_utf8_lossy((*path)->native())) : Value()));
                        });
  }
  if (key == "plugin:dialog|message") {
    const std::string text = options.value("message", std::string());
    const std::string kind = options.value("kind", std::string("info"));
    const std::string buttons = options.value("buttons", std::string("Ok"));
    // Unknown kinds fall back to the information style and unknown button sets to a single OK.
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    const GtkButtonsType gbuttons = buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL : buttons == "YesNo" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    // The text goes through "%s" because GTK treats this argument as a printf format, and a
    // percent sign in the page's message would otherwise be interpreted.
    GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_MODAL, type, gbuttons, "%s", text.c_str());
    if (auto title = options.find("title"); title != options.end() && title->is_string()) {
      gtk_window_set_title(GTK_WINDOW(dialog), title->get<std::string>().c_str());
    }
    // The reply waits on the heap until the user responds, and the handler deletes it. OK and Yes
    // answer true; every other response, including closing the dialog, answers false.
    auto* done = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* reply = static_cast<Reply*>(data);
                       (*reply)(std::string(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? "true" : "false"));
                       delete reply;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     done);
    gtk_widget_show(dialog);
    return;
  }
  // Reached by keys that matched none of the branches above, so the page gets a refusal instead of
  // waiting for an answer.
  reply(std::unexpected(key + ": not available"));
}

// ---- The asset scheme ----

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // The web view takes no Content-Encoding from a scheme handler: it gets the decompressed bytes.
  auto asset = assets::serve_asset(webkit_uri_scheme_request_get_path(request));
  // An unknown path and an asset that cannot be decoded both end as a null pointer, so one
  // not-found answer covers the two cases.
  auto decoded = asset ? assets::decoded_bytes(*asset) : nullptr;
  if (!decoded) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Taken before decoded is moved below. Moving a shared_ptr leaves the string where it is, so
  // this pointer stays good as long as some owner remains.
  const std::string* bytes = decoded.get();
  // The stream reads the string in place, with no copy, so its own release function does nothing;
  // ownership is tied to the stream in the next step.
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             [](gpointer) {});
  // Hangs a shared_ptr on the stream, so the bytes live until WebKit lets go of it, which may be
  // after this function returns.
  g_object_set_data_full(G_OBJECT(stream), "corv-bytes", new std::shared_ptr<const std::string>(std::move(decoded)),
                         [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->is_html) soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references; the request keeps what it still has to read.
  g_object_unref(response);
  g_object_unref(stream);
}

// ---- The bridge ----

struct PendingCall {
  // Guards sent, because channel messages and the answer can come from different threads.
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> sent;  // channel id -> messages sent
};

// Must run on the main loop. The id and text travel as named arguments of the function, not pasted
// into its source, so the text needs no escaping. The id goes as a double, the page's number type,
// which is exact up to 2^53.
void deliver_channel_message(std::uint64_t id, const std::string& text) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  g_variant_builder_add(&builder, "{sv}", "text", g_variant_new_string(text.c_str()));
  const std::string body = std::string("return window.") + kDeliverFunction + "(id, text);";
  webkit_web_view_call_async_javascript_function(g_shell->view, body.c_str(), -1, g_variant_builder_end(&builder),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The channels come first and the answer last, so the page can take an answer's JSON text as it stands
// (see the bridge script's invokeText) without parsing it.
std::string reply_envelope(const Answer& answer, const PendingCall& pending) {
  std::string out;
  // Room for the whole envelope at once: a large answer is copied into it once, never regrown.
  out.reserve((answer ? answer->size() : 2 * answer.error().size()) + 64 + 32 * pending.sent.size());
  // With three messages sent on channel 7 and the answer null, the result is
  // {"ok":true,"channels":{"7":3},"value":null}.
  out += answer ? "{\"ok\":true,\"channels\":{" : "{\"ok\":false,\"channels\":{";
  bool first = true;
  for (const auto& [id, count] : pending.sent) {
    if (!first) out += ',';
    first = false;
    out += "\"" + std::to_string(id) + "\":" + std::to_string(count);
  }
  out += answer ? "},\"value\":" : "},\"error\":";
  if (answer) {
    // The answer is already JSON text and goes in as it stands, while an error is plain text and
    // has to be quoted and escaped.
    out += *answer;
  } else {
    json::append_string(out, answer.error());
  }
  out += '}';
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  Shell& shell = *g_shell;
  // The answer usually comes after this handler returns, so the reply and the script context are
  // both kept alive by extra references.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  // Must run exactly once per message and on the main loop: it answers the page and gives back
  // both references taken above.
  auto finish = [reply, context](const std::string& envelope) {
    JSCValue* result = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  };
  // Only our own page in the main window reaches the command table.
  const bool local = our_page(webkit_web_view_get_uri(shell.view));
  gchar* raw = jsc_value_to_string(value);
  auto message = json::parse(raw ? raw : "");
  g_free(raw);
  // A malformed message is answered at once, without reaching the bridge, so the page's promise
  // still settles.
  if (!message || !message->is_object() || !(*message)["cmd"].is_string()) {
    finish("{\"ok\":false,\"error\":\"invalid bridge message\",\"channels\":{}}");
    return TRUE;
  }
  Call call;
  call.command = (*message)["cmd"].get<std::string>();
  call.window_label = std::string(kMainWindow.label);
  call.local_page = local;
  call.payload.bytes = message->value("bytes", false);
  // The arguments arrive as a string that itself holds JSON, hence the second parse. If that
  // fails, the payload keeps no value and the call still goes to the bridge.
  if (auto args = message->find("args"); args != message->end() && args->is_string()) {
    auto parsed = json::parse(args->get<std::string>());
    if (parsed) call.payload.value = std::move(*parsed);
  }
  auto pending = std::make_shared<PendingCall>();
  call.open_channel = [pending](std::uint64_t id) {
    return ChannelSend([pending, id](std::string text) {
      {
        std::lock_guard lock(pending->mutex);
        // Counted before it is posted, so an answer built after a message was queued includes that
        // message. The page can compare the counts with what it has received.
        ++pending->sent[id];
      }
      g_shell->queue.post([id, text = std::move(text)] { deliver_channel_message(id, text); });
      return true;
    });
  };
  // May be called from any thread. The counts are taken under the lock, and the envelope is then
  // posted behind messages already queued, because finish touches WebKit objects.
  call.reply = [pending, finish](Answer answer) {
    std::string envelope;
    {
      std::lock_guard lock(pending->mutex);
      envelope = reply_envelope(answer, *pending);
    }
    g_shell->queue.post([finish, envelope = std::move(envelope)] { finish(envelope); });
  };
  shell.bridge.invoke(std::move(call));
  // TRUE tells WebKit that the message is handled and that the reply will be given through the
  // object kept above.
  return TRUE;
}

// ---- Navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // No second window is opened, whatever its address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation stays on the page's own origin; the blank page is the one exception.
    const bool allowed = our_page(uri) || (uri && std::string_view(uri) == "about:blank");
    if (!allowed) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Allowed navigations and response decisions fall through to WebKit's default handling.
  return FALSE;
}

// The page's alert box becomes a native message dialog and its confirm box an asynchronous native
// confirmation; prompts and leave-page questions keep WebKit's own handling.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_web_view_is_controlled_by_automation(view)) return FALSE;  // WebDriver answers prompts itself
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* native = gtk_message_dialog_new(GTK_WINDOW(g_shell->window), GTK_DIALOG_MODAL,
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(dialog));
  // Holding a reference makes the dialog asynchronous: the page's script stays paused until the
  // response handler closes it and drops the reference.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* script_dialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(script_dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       // Only OK confirms; Cancel and closing the dialog both count as a no.
                       webkit_script_dialog_confirm_set_confirmed(script_dialog, response == GTK_RESPONSE_OK);
                     }
                     webkit_script_dialog_close(script_dialog);
                     webkit_script_dialog_unref(script_dialog);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   dialog);
  gtk_widget_show(native);
  return TRUE;
}

// Called after the window is shown, so that it has a GdkWindow to find its monitor by. Otherwise
// the primary monitor is tried, then the first one, and with none the window stays where it is.
void place_campaign_window(GtkWindow* window) {
  gtk_window_resize(window, kCampaignWindowWidth, kCampaignWindowHeight);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gtk_widget_get_window(GTK_WIDGET(window))
                            ? gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(window)))
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x, area.y);
}

void set_window_icon(GtkWindow* window) {
  auto icon = assets::serve_asset("/corvantiline-icon.png");
  // The key is compared because a lookup may be answered with a different asset than the path
  // asked for, and that one must not be decoded as the icon.
  if (!icon || icon->key != "/corvantiline-icon.png") return;
  auto bytes = assets::decoded_bytes(*icon);
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns the pixbuf and the window takes its own reference, so the loader can be
    // released right after.
    gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
  }
  g_object_unref(loader);
}

// GTK's dark variant follows the page's theme, so the menu bar matches it: dark or light when the
// page chose one, and what the system had asked for when the page follows the system.
void on_page_appearance(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  // Read once, before the first write below. Later the property holds the page's choice, so the
  // system's wish could no longer be recovered: with a dark system, a page that goes from light
  // back to following the system gets dark again.
  static const gboolean system_prefers_dark = [settings] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
  }();
  gchar* raw = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string scheme = raw ? raw : "";
  g_free(raw);
  const gboolean dark = scheme == "dark" ? TRUE : scheme == "light" ? FALSE : system_prefers_dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void add_page_script(WebKitUserContentManager* content, std::string_view source) {
  // WebKit expects a terminated C string, which a string_view does not promise.
  const std::string script(source);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

// Under automation, a benchmark may have the page run a script of its own before any other (as a
// browser's driver adds one): the file CORVANTILINE_AUTOMATION_SCRIPT names, when it can be read.
void add_automation_script(WebKitUserContentManager* content) {
  const char* path = std::getenv("CORVANTILINE_AUTOMATION_SCRIPT");
  // An unset or empty variable and an unreadable file all mean no extra script, without an error.
  if (!path || !*path) return;
  gchar* source = nullptr;
  if (!g_file_get_contents(path, &source, nullptr, nullptr)) return;
  add_page_script(content, source);
  g_free(source);
}

WebKitWebView* create_view(WebKitWebContext* context, bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts injected at the same point run in the order they were added, so this one has to come
  // before the bridge script.
  if (automation) add_automation_script(content);
  add_page_script(content, kPageBridgeScript);
  add_page_script(content, kPageAppearanceScript);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
  // The signal's detail after "::" has to be the registered handler's name, or the callback would
  // not be called.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kAppearanceHandlerName);
  g_signal_connect(content, (std::string("script-message-received::") + kAppearanceHandlerName).c_str(),
                   G_CALLBACK(on_page_appearance), nullptr);
  // These properties can be set at construction only, so the view is made through g_object_new
  // instead of being adjusted afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                            "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  // Closing the page's view, like closing the window, ends the process.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { end_process(); }), nullptr);
  return view;
}

// How long Quit and Close Window wait for the page to settle (save its unsaved edits) before the
// process ends anyway.
constexpr guint kCloseGraceMs = 5000;

// Quit, Close Window and the window manager's close: the page first runs its before-close handlers
// (it saves what it holds), then the process ends; a page that does not answer within the grace
// ends with it all the same. Asked again meanwhile, nothing more happens.
void close_after_page_settles() {
  static bool closing = false;
  if (closing) return;
  closing = true;
  // The timer is started before the page is asked, so a page that hangs cannot hold the process
  // open beyond the grace.
  g_timeout_add(kCloseGraceMs, [](gpointer) -> gboolean { end_process(); }, nullptr);
  // The text is the body of an async function, which is why it may use await. A page that defines
  // no before-close function returns at once.
  const std::string body = std::string("const settle = window.") + kBeforeCloseFunction +
                           "; if (typeof settle === \"function\") await settle(); return true;";
  webkit_web_view_call_async_javascript_function(
      g_shell->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject*, GAsyncResult*, gpointer) { end_process(); }, nullptr);
}

void run_menu_role(MenuRole role) {
  WebKitWebView* view = g_shell->view;
  GtkWindow* window = GTK_WINDOW(g_shell->window);
  auto edit = [view](const char* command) { webkit_web_view_execute_editing_command(view, command); };
  switch (role) {
    case MenuRole::undo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case MenuRole::redo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case MenuRole::cut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case MenuRole::copy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case MenuRole::paste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case MenuRole::select_all:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case MenuRole::fullscreen: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      // A window without a GdkWindow counts as not fullscreen, so the command then asks for
      // fullscreen.
      const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      return full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
    }
    case MenuRole::minimize:
      return gtk_window_iconify(window);
    case MenuRole::maximize:
      return gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
    case MenuRole::close_window:
    case MenuRole::quit:
      return close_after_page_settles();
  }
}

}  // namespace

// Initializes GTK and returns false if no display can be opened, where gtk_init would end the
// program. It must succeed before run_window, which creates widgets without initializing GTK
// itself.
bool display_available(int* argc, char*** argv) { return gtk_init_check(argc, argv); }

// Builds the shell, runs the main loop and does not return: the end of the loop leads straight
// into end_process.
int run_window(AppState& state, WindowOptions options) {
  g_shell = new Shell(state);
  Shell& shell = *g_shell;

  choose_web_renderer();
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marks the scheme as secure and open to cross-origin rules, so WebKit applies to the page's own
  // origin what it would otherwise reserve for schemes such as https.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
                       g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                          // An automation session is handed the existing view, not
                                          // a new one, so a driver works on the real main window.
                                          return GTK_WIDGET(g_shell->view);
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  shell.platform.window = window;
  gtk_window_set_title(window, std::string(kMainWindow.title).c_str());
  gtk_window_set_default_size(window, kMainWindow.width, kMainWindow.height);
  gtk_window_set_resizable(window, kMainWindow.resizable);
  set_window_icon(window);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     close_after_page_settles();
                     return TRUE;  // the window stays until the page has settled
                   }),
                   nullptr);

  shell.view = create_view(context, options.automation);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end, which leaves the top of the column free for the menus given the same box
  // below.
  gtk_box_pack_end(GTK_BOX(column), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(shell.window), column);
  shell.platform.menus = new NativeMenus(GTK_BOX(column), run_menu_role);
  gtk_widget_show_all(shell.window);
  // Has to follow gtk_widget_show_all, since the monitor is looked up through the realized window.
  if (options.campaign) place_campaign_window(window);
  // Loaded last, when the menus, the platform's window and the message handlers are in place for
  // the page's first calls.
  webkit_web_view_load_uri(shell.view, page_url().c_str());
  gtk_main();
  end_process();
}

}  // namespace corv::desktop
