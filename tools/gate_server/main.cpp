// talvor-gate-server: a development gate server. It announces the newest game
// build found in a folder, grants downloads against a list of invite keys and
// serves the archives itself, so the launcher can be run and tested without
// the studio's infrastructure.
//
// It shares no code with the launcher on purpose: it is what the tests check
// the launcher against (see version_order.h). Its parts: options.cpp (the
// command line), version_order.cpp, file_digest.cpp (hashing),
// build_catalog.cpp (the builds folder), keys.cpp, gate_server.cpp (the
// routes and their answers).

#include "file_digest.h"
#include "gate_server.h"
#include "options.h"

#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

std::string url_host(const std::string& host) {
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvor::gate_server;
  Options options = parse_options(argc, argv);

  // Signals are taken by one thread with sigwait, so stopping the server
  // happens in ordinary code rather than in a signal handler. The mask is set
  // before any thread starts so every thread inherits it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-body must not end the server.
  ::signal(SIGPIPE, SIG_IGN);

  StopSignal stop;
  bool quiet = options.quiet;
  std::string host = options.host;
  int port = options.port;
  std::optional<std::string> public_url = options.public_url;
  GateServer gate(std::move(options), stop);

  std::string error;
  if (!gate.check_start(error)) {
    std::cerr << "talvor-gate-server: " << error << "\n";
    return 1;
  }

  httplib::Server server;
  server.set_keep_alive_timeout(1);
  server.set_payload_max_length(64 * 1024);
  if (!quiet) {
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Only the method, path and status: request bodies carry invite keys.
      std::cerr << "talvor-gate-server: " << req.method << " " << req.path << " " << res.status
                << "\n";
    });
  }
  gate.install(server);

  int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int err = errno;
    std::cerr << "talvor-gate-server: cannot listen on " << host << ":" << port
              << (err ? ": " + os_error(err) : std::string()) << "\n";
    return 1;
  }
  std::string base_url = "http://" + url_host(host) + ":" + std::to_string(bound);
  gate.set_base_url(public_url.value_or(base_url));

  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread signal_thread([&] {
    int received = 0;
    sigwait(&signals, &received);
    stop.trigger();
    server.stop();
    // Connections still writing to a slow client could hold up the exit for
    // their write timeout; the server's work is done, so do not wait long.
    std::unique_lock lock(done_mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) std::_Exit(0);
  });

  std::cout << base_url << std::endl;
  if (!quiet) std::cerr << "talvor-gate-server: " << gate.summary() << "\n";

  bool ok = server.listen_after_bind();
  {
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  // Wakes the signal thread when the server ended on its own.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return ok ? 0 : 1;
}
