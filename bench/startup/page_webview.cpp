// The honest yardstick of bench/startup: the least a WebKitGTK program does
// to show the launcher's own page with its first status report.
//
//   talvor-bench-page-webview [--font-rules FILE] REPORT_FILE
//   talvor-bench-page-webview --print-font-rules
//
// It serves the page files embedded from the page build (document, script
// and stylesheet) from a URI scheme of its own, on the launcher's page
// origin and under the same content security policy, and gives the page the
// same channel object the launcher injects (window.__TALVOR__, from the very
// same script), behind a stand-in that answers `get_status` at once with the
// report in REPORT_FILE (JSON, as `talvor-launcher status` prints it) and
// accepts the page's event registrations. The engine runs as in the
// launcher's window: ephemeral context, document-viewer cache model, no page
// cache, software rendering, no JIT compilers.
//
// --font-rules adds the given style sheet as the launcher adds the family
// each font stack settles on (--print-font-rules prints that sheet for this
// machine): the page then finds its fonts as fast as in the launcher,
// without this program working them out.
//
// What it leaves out is the launcher's own work: the gate request, the data
// directory, the command runtime and its threads, the network and crypto
// libraries, the single-instance registration, the window icons and working
// out the font rules.

#include "shell/embedded_files.h"
#include "shell/font_stacks.gtk_webkit.h"
#include "shell/page_files.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "talvor";
constexpr std::string_view kPageOrigin = "talvor://localhost";
constexpr std::string_view kIpcOrigin = "talvor://ipc.localhost";
constexpr const char* kMessageHandler = "talvor";
constexpr const char* kToken = "bench";

struct Reference {
  std::string report;  // the canned StatusReport, JSON
  std::string policy;
  std::uint32_t next_listener = 1;
};

void finish_error(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* self = static_cast<const Reference*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri.starts_with(kPageOrigin)) {
    finish_error(request, "not served");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = talvor::shell::serve_page_file(talvor::shell::embedded_page_files(),
                                                 path != nullptr ? path : "/", self->policy);
  if (!response) {
    finish_error(request, response.error().c_str());
    return;
  }
  const gsize size = response->body.size();
  auto* body = new std::string(std::move(response->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply, response->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
  if (!response->content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                response->content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The stand-in for the launcher's commands: the status report at once,
// event registrations accepted, anything else refused.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* self = static_cast<Reference*>(data);
  std::string envelope;
  const std::string op = string_property(message, "op");
  if (string_property(message, "token") != kToken) {
    envelope = R"({"ok":false,"error":"call refused"})";
  } else if (op == "invoke" && string_property(message, "command") == "get_status") {
    envelope = R"({"ok":true,"value":)" + self->report + "}";
  } else if (op == "event.listen") {
    envelope = R"({"ok":true,"value":)" + std::to_string(self->next_listener++) + "}";
  } else if (op == "event.unlisten") {
    envelope = R"({"ok":true,"value":null})";
  } else {
    envelope = R"({"ok":false,"error":"not offered by this program"})";
  }
  JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(message), envelope.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// window.__TALVOR__ from the launcher's own channel script.
bool channel_script(std::string& script) {
  for (const auto& file : talvor::shell::embedded_bridge_files().files) {
    if (file.path != "/bridge.js") continue;
    auto source = talvor::shell::decompress(file);
    if (!source) return false;
    script = "(" + *source + "\n)(window, ((channel) => channel.postMessage.bind(channel))(" +
             "window.webkit.messageHandlers." + kMessageHandler + "), \"" + kToken + "\");\n";
    return true;
  }
  return false;
}

bool read_file(const char* path, std::string& text) {
  gchar* contents = nullptr;
  if (!g_file_get_contents(path, &contents, nullptr, nullptr)) {
    g_printerr("cannot read %s\n", path);
    return false;
  }
  text = g_strstrip(contents);
  g_free(contents);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report_file = nullptr;
  const char* font_rules_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-font-rules") == 0) {
      std::puts(talvor::shell::settled_font_rules(talvor::shell::embedded_page_files()).c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--font-rules") == 0 && i + 1 < argc) {
      font_rules_file = argv[++i];
    } else if (report_file == nullptr && argv[i][0] != '-') {
      report_file = argv[i];
    } else {
      report_file = nullptr;
      break;
    }
  }
  if (report_file == nullptr) {
    g_printerr("usage: %s [--font-rules FILE] REPORT_FILE | --print-font-rules\n", argv[0]);
    return 2;
  }
  Reference self;
  std::string font_rules;
  if (!read_file(report_file, self.report) ||
      (font_rules_file != nullptr && !read_file(font_rules_file, font_rules))) {
    return 1;
  }
  std::string script;
  if (!channel_script(script)) {
    g_printerr("this build holds no channel script\n");
    return 1;
  }
  self.policy = talvor::shell::content_security_policy(
      talvor::shell::embedded_page_files().script_hash, kIpcOrigin);

  g_setenv("JSC_useJIT", "false", FALSE);
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, &self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::talvor", G_CALLBACK(on_message),
                   &self);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  if (!font_rules.empty()) {
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(font_rules.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(manager, sheet);
    webkit_user_style_sheet_unref(sheet);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              manager, "settings", settings, nullptr));
  g_object_unref(manager);
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Talvor Launcher");
  gtk_widget_set_size_request(view, 800, 600);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  const std::string uri = std::string(kPageOrigin) + "/index.html";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
