// The plainest yardstick of bench/startup: the least a WebKitGTK program
// does to show one static page in an 800 by 600 window.
//
//   talvor-bench-minimal-webview [--ephemeral] [--document-viewer] [--gpu]
//
// Without --gpu it draws in software: under Xvfb the engine's GPU path
// shows nothing at all here, so it would never finish "showing" its page.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// One full-window colour block in the launcher's Update-button blue, so
// that the benchmark sees both programs "done" at the same pixel test.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
    "<body style=\"margin:0;height:100vh;background:#0084d1\"><h1>A static page</h1></body>"
    "</html>";

}  // namespace

int main(int argc, char** argv) {
  bool ephemeral = false, document_viewer = false, gpu = false;
  for (int i = 1; i < argc; ++i) {
    ephemeral |= std::strcmp(argv[i], "--ephemeral") == 0;
    document_viewer |= std::strcmp(argv[i], "--document-viewer") == 0;
    gpu |= std::strcmp(argv[i], "--gpu") == 0;
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context =
      ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_get_default();
  if (document_viewer)
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
