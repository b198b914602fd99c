#pragma once

#include "game/wine_launch.h"
#include "http/client.h"
#include "platform/environment.h"

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace talvor::app {

// What the commands need from outside themselves, settled once when the
// launcher starts (the window or the command line) and passed down by
// reference: it outlives every task the commands start.
struct Context {
  // Where the data directory is, not yet created (each command creates it
  // when it needs it), or why it is unknown.
  std::expected<std::filesystem::path, std::string> data_dir;
  // The gate's base URL: TALVOR_GATE_URL when set to valid UTF-8, else the
  // built-in one.
  std::string gate_url;
  // The client for every gate exchange and download; none means the shared
  // one, built on first use.
  http::Client* client = nullptr;
  // Where blocking jobs (hashing, unpacking, the keyring, starting the game)
  // run, off the command workers.
  asio::any_io_executor blocking;
  WineSettings wine;

  http::Client& http() const { return client != nullptr ? *client : http::shared_http_client(); }
};

// The context the launcher runs with under `env`. The only place the
// launcher's settings are read from its environment: the entry points call
// it with the process environment, tests with a table of their own. (The
// HTTP client reads its proxy and trust-store variables itself, and the
// session bus address is the D-Bus library's business.)
Context resolve_context(const platform::Environment& env);

}  // namespace talvor::app
