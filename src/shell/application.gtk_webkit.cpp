// The WebKitGTK backend: one GTK window holding one web view that shows the
// embedded page from the shell's own URI scheme, with the page ↔ shell
// channel carried by a script message handler with reply (calls) and by
// evaluate_javascript (events).

#include "shell/backend.h"

#include "build_info.h"
#include "shell/engine_options.h"
#include "shell/font_stacks.gtk_webkit.h"
#include "shell/page_files.h"
#include "shell/single_instance.h"
#include "shell/window_core.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace talvor::shell {

namespace {

constexpr const char* kScheme = "talvor";
constexpr std::string_view kPageOrigin = "talvor://localhost";
// Calls travel through the script message handler, which no policy governs;
// the policy still names an origin of our scheme as the channel's, in the
// place the engine's network channel would have. The scheme answers nothing
// there, so it grants the page no reach.
constexpr std::string_view kIpcOrigin = "talvor://ipc.localhost";
constexpr const char* kMessageHandler = "talvor";
// How long the window waits for the page's settled font families.
constexpr std::chrono::milliseconds kFontRulesWait{250};

template <class T>
struct GObjectDeleter {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// How the page's channel hands a message to the shell: the script message
// handler's postMessage, taken when the channel is defined, whose promise
// settles with the reply.
std::string post_function() {
  return std::string(
             "((channel) => channel.postMessage.bind(channel))(window.webkit.messageHandlers.") +
         kMessageHandler + ")";
}

class GtkShell final : public BridgeFrontend {
 public:
  GtkShell(const AppContext& context, const RunOptions& options, Bridge& bridge)
      : context_(context),
        options_(options),
        bridge_(bridge),
        core_(context, options, kPageOrigin) {}

  std::expected<void, std::string> run();

  void post_to_main(std::function<void()> job) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void evaluate_script(const std::string& script, std::function<void()> done) override {
    if (view_ == nullptr) {
      done();
      return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_evaluated,
                                        new std::function<void()>(std::move(done)));
  }

 private:
  void start_settling_fonts();
  WebKitWebContext* create_web_context();
  WebKitUserContentManager* create_content_manager();
  WebKitSettings* create_settings();
  void build_window();
  void apply_icons();
  void fail(std::string message);

  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer done);
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_close(WebKitWebView*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);

  const AppContext& context_;
  const RunOptions& options_;
  Bridge& bridge_;
  WindowCore core_;
  std::string channel_script_;
  std::future<std::string> font_rules_;
  GPtr<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string failure_;
  SingleInstance single_instance_;
};

std::expected<void, std::string> GtkShell::run() {
  g_set_prgname("talvor-launcher");
  g_set_application_name(context_.identity.product_name.c_str());
  start_settling_fonts();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string(
        "cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY names a usable one)"));
  }
  if (single_instance_.hand_over(context_.identity.identifier, options_.instance_key, [this] {
        if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
      })) {
    return {};
  }
  auto channel_script = bridge_.page_script(post_function());
  if (!channel_script) return std::unexpected(channel_script.error());
  channel_script_ = std::move(*channel_script);
  web_context_.reset(create_web_context());
  build_window();
  if (view_ == nullptr) return std::unexpected(std::string("the web view could not be created"));
  bridge_.attach(this);

  webkit_web_view_load_uri(view_, core_.start_address().c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  gtk_main();

  bridge_.attach(nullptr);
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

// Works out, on a thread of its own, the family each of the page's font
// stacks settles on, while GTK and the engine start on this one.
void GtkShell::start_settling_fonts() {
  if (!options_.dev_server_url.empty() || context_.page_files == nullptr) return;
  const EmbeddedFiles* files = context_.page_files;
  auto task = std::make_shared<std::packaged_task<std::string()>>(
      [files] { return settled_font_rules(*files); });
  font_rules_ = task->get_future();
  try {
    // Detached: a start that hands over to a running launcher leaves at once.
    std::thread([task] { (*task)(); }).detach();
  } catch (const std::system_error&) {
    font_rules_ = {};  // no thread: the page's stacks stay as they are
  }
}

void GtkShell::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
  gtk_main_quit();
}

WebKitWebContext* GtkShell::create_web_context() {
  // Ephemeral: the page keeps no cookies, caches or storage on disk, so the
  // launcher writes nothing outside its data directory.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin of its own, so module scripts and the policy's 'self'
  // behave as they would on an https origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return context;
}

WebKitUserContentManager* GtkShell::create_content_manager() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::talvor",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
  // Only the top frame gets the channel and its token.
  WebKitUserScript* script =
      webkit_user_script_new(channel_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  // Each stack names first the family it settles on; the engine then finds
  // that family at its first lookup instead of trying every missing one.
  // The answer is normally ready long before; one that takes longer (a font
  // cache being rebuilt, say) does not hold the window, which then shows the
  // stacks as declared.
  if (font_rules_.valid() && font_rules_.wait_for(kFontRulesWait) == std::future_status::ready) {
    const std::string rules = font_rules_.get();
    if (!rules.empty()) {
      WebKitUserStyleSheet* sheet =
          webkit_user_style_sheet_new(rules.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(manager, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
  }
  return manager;
}

WebKitSettings* GtkShell::create_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // One small static page: software rendering draws it as fast, starts
  // sooner, needs less memory and touches no GPU driver caches on disk.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (options_.developer_tools)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  return settings;
}

void GtkShell::build_window() {
  GPtr<WebKitUserContentManager> manager(create_content_manager());
  GPtr<WebKitSettings> settings(create_settings());
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                            "user-content-manager", manager.get(), "settings",
                                            settings.get(), "is-controlled-by-automation",
                                            options_.automation ? TRUE : FALSE, nullptr));
  if (view == nullptr) return;
  view_ = WEBKIT_WEB_VIEW(view);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, context_.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), context_.window.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), context_.window.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window_), context_.window.closable);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NORMAL);
  // A window that cannot be resized takes its size from its content, so
  // the view asks for exactly the inner size.
  gtk_widget_set_size_request(view, context_.window.width, context_.window.height);
  gtk_window_set_default_size(GTK_WINDOW(window_), context_.window.width, context_.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window_), context_.window.resizable);
  apply_icons();
  gtk_container_add(GTK_CONTAINER(window_), view);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_, "scroll-event", G_CALLBACK(on_scroll), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void GtkShell::apply_icons() {
  if (context_.icons == nullptr) return;
  GList* icons = nullptr;
  for (const EmbeddedFile& file : context_.icons->files) {
    if (content_type_for(file.path) != "image/png") continue;
    auto bytes = decompress(file);
    if (!bytes) continue;
    // Naming the format spares the loader from sniffing it, which would read
    // the system's MIME database on the way to the first page load.
    GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (loader == nullptr ||
        !gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes->data()),
                                 bytes->size(), nullptr) ||
        !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
      continue;
    }
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) {
      icons = g_list_append(icons, g_object_ref(pixbuf));
    }
  }
  if (icons == nullptr) return;
  // Smallest first: X servers cap the size of the icon property, and the
  // small sizes matter most to task bars.
  icons = g_list_sort(icons, [](gconstpointer a, gconstpointer b) {
    return gdk_pixbuf_get_width(GDK_PIXBUF(a)) - gdk_pixbuf_get_width(GDK_PIXBUF(b));
  });
  gtk_window_set_default_icon_list(icons);
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  g_list_free_full(icons, g_object_unref);
}

void GtkShell::on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  (*done)();
}

void GtkShell::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (self->core_.route_request(uri) != RequestRoute::embedded) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not served", std::string(uri).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = serve_page_file(*self->context_.page_files, path != nullptr ? path : "/",
                                  self->context_.content_security_policy);
  if (!response) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = response->body.size();
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(reply.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply.get(), response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (!response->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);
  std::shared_ptr<JSCContext> js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                 [](JSCContext* context) { g_object_unref(context); });
  Bridge::Respond respond = [held, js](std::string envelope) {
    JSCValue* answer = jsc_value_new_from_json(js.get(), envelope.c_str());
    webkit_script_message_reply_return_value(held.get(), answer);
    g_object_unref(answer);
  };

  const char* current = self->view_ != nullptr ? webkit_web_view_get_uri(self->view_) : nullptr;
  gchar* json = jsc_value_to_json(value, 0);
  const std::string message = json != nullptr ? json : "";
  g_free(json);
  self->core_.handle_call(self->bridge_, current != nullptr ? current : "", message,
                          std::move(respond));
  return TRUE;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The window shows the launcher's page and nothing else.
      if (uri != nullptr && self->core_.allows_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      if (WindowCore::allows_new_window()) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* GtkShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // the launcher has one window
}

void GtkShell::on_close(WebKitWebView*, gpointer data) {
  // window.close() or a WebDriver client closing the window: the same as the
  // user closing it.
  auto* self = static_cast<GtkShell*>(data);
  if (self->window_ != nullptr) gtk_widget_destroy(self->window_);
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  // Closing the window ends the application; nothing may touch the view
  // any more, whatever is still queued for the main loop.
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) self->bridge_.document_changed();
  if (event == WEBKIT_LOAD_FINISHED) self->core_.page_loaded();
}

void GtkShell::on_web_process_terminated(WebKitWebView* view,
                                         WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "exceeded its memory limit"
                        : (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended");
  if (self->core_.process_ended() == AfterProcessEnd::fail_start) {
    self->fail(WindowCore::start_failure(std::string("the web content process ") + why));
    return;
  }
  // The fresh document asks for the status again. Commands the old one
  // started run on (an update pressed in the new one waits for them).
  webkit_web_view_load_uri(view, self->core_.start_address().c_str());
}

void GtkShell::on_zoom_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  // The page is laid out for exactly 800 by 600; nothing may zoom it.
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

// The keys with which browsers reload a page or move through its history.
// The launcher shows one page and keeps its state in it: reloading it in the
// middle of an update would show an idle Update button while the download
// goes on.
bool is_browser_navigation_key(const GdkEventKey& event) {
  const guint modifiers = event.state & gtk_accelerator_get_default_mod_mask();
  switch (event.keyval) {
    case GDK_KEY_F5:  // with or without Ctrl or Shift
    case GDK_KEY_Refresh:
    case GDK_KEY_Reload:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return (modifiers & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_Home:
      return modifiers == GDK_MOD1_MASK;
    default:
      return false;
  }
}

gboolean GtkShell::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // A development build keeps them, to load a changed page.
  if (!self->options_.developer_tools && is_browser_navigation_key(*event)) return TRUE;
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;  // the zoom shortcuts of browsers do nothing here
    default:
      return FALSE;
  }
}

gboolean GtkShell::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  return (event->state & GDK_CONTROL_MASK) != 0 ? TRUE : FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  // A mouse's back and forward buttons move through the history.
  return !self->options_.developer_tools && (event->button == 8 || event->button == 9) ? TRUE
                                                                                       : FALSE;
}

// What the key field's menu keeps: editing, and the ways of typing text.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                   WebKitHitTestResult* hit, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->options_.developer_tools) return FALSE;  // the engine's whole menu, with Inspect
  // No browser menu (Back, Forward, Stop, Reload) anywhere; in a text field
  // the editing items stay, so a key can be pasted.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators left at either end or next to each other go too.
  WebKitContextMenuItem* last_kept = nullptr;
  items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item) &&
        (last_kept == nullptr || webkit_context_menu_item_is_separator(last_kept))) {
      webkit_context_menu_remove(menu, item);
    } else {
      last_kept = item;
    }
  }
  g_list_free(items);
  if (last_kept != nullptr && webkit_context_menu_item_is_separator(last_kept)) {
    webkit_context_menu_remove(menu, last_kept);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "talvor-launcher");
  webkit_application_info_set_version(info, build_info::launcher_version_major,
                                      build_info::launcher_version_minor,
                                      build_info::launcher_version_patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The driver gets the one window's view; the launcher opens no others.
  auto* self = static_cast<GtkShell*>(data);
  return self->core_.take_automation_view() ? self->view_ : nullptr;
}

}  // namespace

std::string_view backend_page_origin() {
  return kPageOrigin;
}
std::string_view backend_ipc_origin() {
  return kIpcOrigin;
}

bool backend_stores_key_inline() {
  // The keyring may ask the user to unlock it, which must not stop the window.
  return false;
}

std::vector<std::string> prepare_backend_process() {
  // Normally set already by the launcher executable, before the engine's
  // libraries were loaded (see engine_options.h).
  set_engine_options();
  // They are the engine's alone; a game started from the window has no use
  // for them, whoever set them.
  std::vector<std::string> names;
  for (const auto& option : ENGINE_OPTIONS) names.emplace_back(option[0]);
  return names;
}

std::expected<void, std::string> run_backend(const AppContext& context, const RunOptions& options,
                                             Bridge& bridge) {
  GtkShell shell(context, options, bridge);
  return shell.run();
}

}  // namespace talvor::shell
