/*
 * Implements the Ui interface on GTK. One GtkUi object owns the top-level window and its WebKit
 * view, the tray indicator and any modal dialogs, all driven by the GTK main loop that run starts.
 * Other threads reach that loop through post, which queues a heap-held function as a one-shot idle
 * source, and through call, which runs inline on the main thread and otherwise uses post_and_wait
 * with a test that turns true once the loop has stopped. The page script talks back through a
 * named script message handler: on_browse puts the file chooser into a posted task and answers the
 * page's promise from there. One session bus connection, opened on first use, serves both the tray
 * check and notifications, and the tray icons are written as PNG files to a per-user folder before
 * the indicator or the window uses them.
 */
#include "desktop/gtk_ui.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/files.h"
#include "platform/log.h"

namespace tulvex::desktop {

namespace {

namespace fs = std::filesystem;

// The page script's way to the library dialog: a promise of the chosen path, or null.
constexpr const char* kBridgeScript =
    "window.tulvex = Object.freeze({browse_for_library: function (kind) {"
    " return window.webkit.messageHandlers.tulvex.postMessage(String(kind || ''));"
    "}});";

// Takes ownership of the GError: it is freed after its message is copied, so the caller must not
// touch it again. A null error, or one without a message, gives "unknown error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The session bus, without starting one (an X session without a bus has none).
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // A bus counts as findable only with a non-empty DBUS_SESSION_BUS_ADDRESS or an existing
  // $XDG_RUNTIME_DIR/bus. An error from the exists check counts as absent.
  if (!(address && *address) && !(runtime && fs::exists(fs::path(runtime) / "bus", ec)))
    return nullptr;
  // The GError is discarded: a failed connection comes back as null, which every caller treats as
  // "no bus".
  return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  // Asks the bus daemon whether any process owns the name, waiting at most 2000 ms. A timeout or
  // an error reply leaves r null and reads as "not owned".
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// This name is both the stem of the PNG that write_icons writes for the state and the icon name
// handed to the indicator, which looks it up in icon_dir_.
std::string icon_name(TrayState state) {
  return std::string("tulvex-") + tray_state_name(state);
}

class GtkUi : public Ui {
 public:
  // call compares the current thread against this id, so the object must be built on the thread
  // that will run gtk_main.
  GtkUi() : main_thread_(std::this_thread::get_id()) {}
  // destroy_window clears window_ before destroying the widget, so on_destroy sees null here and
  // does not call quit_loop.
  ~GtkUi() override {
    stop_tray();
    destroy_window();
  }

  void post(std::function<void()> fn) override {
    // The function is moved to the heap so it outlives this call. The destroy notify deletes it
    // once the idle source has run (it always returns G_SOURCE_REMOVE) or has been removed unrun.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* f = static_cast<std::function<void()>*>(data);
          // Exceptions are caught here because they must not unwind through GLib's C frames. They
          // are only logged, and the loop goes on.
          try {
            (*f)();
          } catch (const std::exception& e) {
            platform::print_line(std::string("  (window: ") + e.what() + ")");
          }
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void call(const std::function<void()>& fn) override {
    // On the main thread the function runs directly. Waiting for a posted task there would block
    // the very loop that has to run it.
    if (std::this_thread::get_id() == main_thread_) {
      fn();
      return;
    }
    post_and_wait(*this, fn, [this] { return !running_; });
  }

  void create_window(const std::string& url, const std::string& html,
                     std::function<bool()> on_close) override {
    // on_delete consults this to decide whether a close request destroys the window or only hides
    // it.
    on_close_ = std::move(on_close);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), APP_NAME);
    gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
    GdkGeometry hints{};
    hints.min_width = WINDOW_MIN_WIDTH;
    hints.min_height = WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    try {
      // The icons are written at most once per object. If writing fails, the error is logged,
      // icon_dir_ stays empty and the window just gets no icon.
      if (icon_dir_.empty()) write_icons();
    } catch (const std::exception& e) {
      platform::print_line(std::string("  (couldn't write the icons: ") + e.what() + ")");
    }
    if (!icon_dir_.empty())
      gtk_window_set_icon_from_file(GTK_WINDOW(window_), (icon_dir_ / "tulvex-live.png").c_str(),
                                    nullptr);

    // The bridge script goes into the top frame at document start, so window.tulvex exists before
    // any page script runs.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(
        content,
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // The signal detail "::tulvex" matches the handler name registered next. Registering "with
    // reply" makes postMessage return a promise, which on_browse settles.
    g_signal_connect(content, "script-message-with-reply-received::tulvex",
                     G_CALLBACK(&GtkUi::on_browse), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tulvex",
                                                                           nullptr);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    // This releases the reference from webkit_user_content_manager_new; the view keeps the manager
    // it was built with.
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkUi::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkUi::on_destroy), this);
    // A non-empty url takes precedence. Otherwise the inline html is loaded with no base URI.
    if (!url.empty())
      webkit_web_view_load_uri(view_, url.c_str());
    else
      webkit_web_view_load_html(view_, html.c_str(), nullptr);
    gtk_widget_show_all(window_);
  }

  // This stays true while on_delete has the window hidden. It turns false only through
  // destroy_window or on_destroy.
  bool has_window() const override { return window_ != nullptr; }

  void show_window() override {
    // Calling show_all before present makes a window hidden by on_delete visible again and then
    // raises it.
    if (!window_) return;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void load_url(const std::string& url) override {
    // Unlike show_window, which does nothing without a window, this throws.
    if (!view_) throw std::runtime_error("there is no window");
    webkit_web_view_load_uri(view_, url.c_str());
  }

  void destroy_window() override {
    if (!window_) return;
    // Clearing both fields before gtk_widget_destroy lets on_destroy tell this teardown apart from
    // the user closing the window, so the main loop keeps running.
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
  }

  void start_tray(const std::vector<MenuItem>& menu, TrayState state,
                  std::function<void(Action)> on_menu) override {
    // An indicator needs a host on the session bus; without one nothing would show.
    GDBusConnection* bus = bus_ref();
    if (!bus) throw std::runtime_error("no session bus");
    // The check comes before any state is changed, so a throw here leaves no half-built indicator
    // behind.
    const bool host = name_has_owner(bus, "org.kde.StatusNotifierWatcher");
    if (!host) throw std::runtime_error("no tray (StatusNotifierWatcher) on the session bus");
    // Unlike create_window, this always rewrites the icon files, and it may throw a filesystem
    // error.
    write_icons();
    on_menu_ = std::move(on_menu);
    indicator_ =
        app_indicator_new_with_path("tulvex", icon_name(state).c_str(),
                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
    app_indicator_set_title(indicator_, APP_NAME);
    GtkWidget* m = gtk_menu_new();
    for (const auto& item : menu) {
      // An item with an empty label becomes a separator.
      GtkWidget* w = item.label.empty() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (item.action != Action::none) {
        g_object_set_data(G_OBJECT(w), "tulvex-action",
                          GINT_TO_POINTER(static_cast<int>(item.action) + 1));
        g_signal_connect(w, "activate", G_CALLBACK(&GtkUi::on_menu_item), this);
      }
      if (item.is_default) app_indicator_set_secondary_activate_target(indicator_, w);
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_widget_show_all(m);
    app_indicator_set_menu(indicator_, GTK_MENU(m));
    // The state's icon and description are set before the indicator is made active, so it appears
    // with the right look straight away.
    set_tray_state(state);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void set_tray_state(TrayState state) override {
    if (!indicator_) return;
    app_indicator_set_icon_full(indicator_, icon_name(state).c_str(), tray_look(state).tooltip);
  }

  void stop_tray() override {
    if (!indicator_) return;
    // The indicator is set passive before the last reference held here is dropped.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }

  bool notify(const std::string& title, const std::string& message) override {
    GDBusConnection* bus = bus_ref();
    if (!bus) return false;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Sends Notify with replaces_id 0, an empty icon, no actions or hints and expire_timeout -1
    // (the server's default), waiting up to 5000 ms. The method returns true only when the server
    // replies with an id.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", title.c_str(), message.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }

  void message_box(const std::string& text, bool error, double timeout_s) override {
    // The dialog is modal and, when a window exists, transient for it.
    GtkWidget* d = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                          error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), APP_NAME);
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    guint timer = 0;
    // For example, a timeout_s of 2.5 gives a 2500 ms timer, which answers the dialog as if it had
    // been closed.
    if (timeout_s > 0)
      timer = g_timeout_add(
          static_cast<guint>(timeout_s * 1000),
          [](gpointer dialog) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
            return G_SOURCE_REMOVE;
          },
          d);
    run_dialog(d);
    // The timer's source is looked up before it is destroyed, because if it already fired and
    // returned G_SOURCE_REMOVE its id is gone.
    if (timer) {
      GSource* source = g_main_context_find_source_by_id(nullptr, timer);
      if (source) g_source_destroy(source);
    }
    gtk_widget_destroy(d);
  }

  bool ask(const Question& q) override {
    GtkWidget* d =
        gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), q.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // "No" is added first, then "yes". Any other response, including a close or quit_loop's
    // DELETE_EVENT, counts as "no".
    gtk_dialog_add_buttons(GTK_DIALOG(d), q.no.c_str(), GTK_RESPONSE_NO, q.yes.c_str(),
                           GTK_RESPONSE_YES, nullptr);
    const int answer = run_dialog(d);
    gtk_widget_destroy(d);
    return answer == GTK_RESPONSE_YES;
  }

  void open_in_browser(const std::string& url) override {
    GError* error = nullptr;
    // error_text frees the GError while building the exception text.
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
      throw std::runtime_error(error_text(error));
  }

  void run(const std::function<void()>& on_start) override {
    // running_ is set before on_start is posted and cleared once gtk_main returns; call's waiters
    // use it to stop waiting. on_start runs as an idle task once the loop is up.
    running_ = true;
    post(on_start);
    gtk_main();
    running_ = false;
  }

  void quit_loop() override {
    // A dialog still open runs a loop of its own inside the main one: it is answered first.
    for (GtkWidget* d : dialogs_)
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
    // Called before run or after it has returned, there is no gtk_main level to leave.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    // Returning TRUE stops GTK's default handler, so the window is only hidden. With no on_close_,
    // or when it answers true, FALSE lets GTK destroy the window, which leads to on_destroy.
    if (ui->on_close_ && !ui->on_close_()) {
      gtk_widget_hide(ui->window_);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    // Closed by the user (not taken down by a quit): the loop ends with it.
    if (ui->window_) {
      ui->window_ = nullptr;
      ui->view_ = nullptr;
      ui->quit_loop();
    }
  }

  static void on_menu_item(GtkMenuItem* item, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    // A missing key gives 0, and so -1, which is ignored.
    const int action = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "tulvex-action")) - 1;
    if (ui->on_menu_ && action >= 0) ui->on_menu_(static_cast<Action>(action));
  }

  // The page asked for the library dialog; the answer goes back to its promise.
  static gboolean on_browse(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* ui = static_cast<GtkUi*>(self);
    // A null string from JavaScript becomes an empty kind.
    char* raw = jsc_value_to_string(value);
    const std::string kind = raw ? raw : "";
    g_free(raw);
    JSCContext* context = jsc_value_get_context(value);
    // The context and the reply get extra references because the reply is given later from a
    // posted task, after this handler has returned; that task releases both.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    ui->post([ui, kind, context, reply] {
      const auto chosen = ui->browse_for_library(kind);
      JSCValue* answer =
          chosen ? jsc_value_new_string(context, chosen->c_str()) : jsc_value_new_null(context);
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
    // TRUE tells WebKit that the reply will be given by this code.
    return TRUE;
  }

  std::optional<std::string> browse_for_library(const std::string& kind) {
    GtkWidget* d =
        gtk_file_chooser_dialog_new("Choose your library", window_ ? GTK_WINDOW(window_) : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
                                    "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    for (const auto& type : library_dialog_types(kind)) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, type.name().c_str());
      // GTK's "*.*" wants a dot in the name; "all files" means every name.
      gtk_file_filter_add_pattern(filter, type.pattern == "*.*" ? "*" : type.pattern.c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), filter);
    }
    std::optional<std::string> chosen;
    if (run_dialog(d) == GTK_RESPONSE_ACCEPT) {
      // gtk_file_chooser_get_filename can return null (for example for a non-local file); chosen
      // then stays empty, just as on Cancel.
      char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      if (name) chosen = name;
      g_free(name);
    }
    gtk_widget_destroy(d);
    return chosen;
  }

  // Runs a dialog until it is answered (or quit_loop answers it).
  int run_dialog(GtkWidget* d) {
    // The dialog stays in dialogs_ only while gtk_dialog_run is inside it, so quit_loop can answer
    // it. It is removed by value afterwards.
    dialogs_.push_back(d);
    const int answer = gtk_dialog_run(GTK_DIALOG(d));
    dialogs_.erase(std::find(dialogs_.begin(), dialogs_.end(), d));
    return answer;
  }

  // The session bus, connected once and kept (the indicator uses the same shared connection).
  GDBusConnection* bus_ref() {
    // call_once keeps the first result, null included: if the bus was missing on first use, it is
    // never looked up again.
    std::call_once(bus_once_, [this] { bus_ = session_bus(); });
    return bus_;
  }

  // The indicator reads its icons from files: one per state, in a folder of this user's.
  void write_icons() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fs::path dir = runtime && *runtime
                       ? fs::path(runtime) / "tulvex"
                       : fs::temp_directory_path() / ("tulvex-" + std::to_string(::getuid()));
    fs::create_directories(dir);
    // The mode is replaced with owner-only access (0700), whoever created the folder. Any failure
    // throws std::filesystem::filesystem_error.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    for (const TrayState s : {TrayState::live, TrayState::waiting, TrayState::attention})
      platform::write_file_whole(dir / (icon_name(s) + ".png"),
                                 png_bytes(tray_image(s), TRAY_IMAGE_SIZE, TRAY_IMAGE_SIZE));
    // icon_dir_ is set only after all three files are written, so a throw leaves it empty and
    // create_window skips the icon.
    icon_dir_ = dir;
  }

  const std::thread::id main_thread_;
  // running_ is atomic because the wait test passed by call reads it from other threads.
  std::atomic<bool> running_{false};
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<bool()> on_close_;
  AppIndicator* indicator_ = nullptr;
  std::function<void(Action)> on_menu_;
  fs::path icon_dir_;
  std::vector<GtkWidget*> dialogs_;  // the dialogs running, innermost last
  std::once_flag bus_once_;
  GDBusConnection* bus_ = nullptr;  // set once; kept for the process
};

}  // namespace

// The returned object must be created on the thread that will call run.
std::unique_ptr<Ui> make_gtk_ui() {
  return std::make_unique<GtkUi>();
}

}  // namespace tulvex::desktop
