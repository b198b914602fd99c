// The single instance on GLib's GApplication, which the window's main loop
// serves.

#include "shell/single_instance.h"

#include "platform/session_bus.h"
#include "shell/window_core.h"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace talvor::shell {

struct SingleInstance::Registration {
  GApplication* application = nullptr;
  std::function<void()> show;

  ~Registration() {
    if (application != nullptr) g_object_unref(application);
  }
};

SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::hand_over(std::string_view identifier, std::string_view key,
                               std::function<void()> show) {
  if (key.empty() || !platform::session_bus_configured()) return false;
  const std::string id = instance_name(identifier, key);
  if (!g_application_id_is_valid(id.c_str())) return false;
  auto registration = std::make_unique<Registration>();
  registration->application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(registration->application, nullptr, &error)) {
    g_error_free(error);
    return false;
  }
  GApplication* application = registration->application;
  registration_ = std::move(registration);
  if (g_application_get_is_remote(application)) {
    g_application_activate(application);
    // The request leaves before this process does.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return true;
  }
  // The primary instance: the main loop answers the others' requests.
  registration_->show = std::move(show);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<Registration*>(data);
                     if (self->show) self->show();
                   }),
                   registration_.get());
  return false;
}

}  // namespace talvor::shell
