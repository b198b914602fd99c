#pragma once

namespace talvor::platform {

// Whether this process has a D-Bus session bus it may use without GLib
// trying to start one of its own: DBUS_SESSION_BUS_ADDRESS is set, or the
// user's systemd session publishes the bus at $XDG_RUNTIME_DIR/bus. Linux
// only (session_bus.linux.cpp).
bool session_bus_configured();

}  // namespace talvor::platform
