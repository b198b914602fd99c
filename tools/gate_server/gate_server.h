#pragma once

#include "build_catalog.h"
#include "options.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace talvor::gate_server {

// Sleeps that end early when the server is asked to stop, so a slowed-down
// download never holds up shutdown.
class StopSignal {
 public:
  void trigger() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  // false when stopping.
  bool sleep_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, delay, [&] { return stopping_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// The three routes: /manifest, /download and /builds/<file>.
class GateServer {
 public:
  GateServer(Options options, StopSignal& stop)
      : options_(std::move(options)), catalog_(options_.builds_dir), stop_(stop) {}

  void set_base_url(std::string url) { base_url_ = std::move(url); }

  void install(httplib::Server& server);

  // What a newcomer wants to see on start; the keys themselves stay unsaid.
  std::string summary();

  bool check_start(std::string& error);

 private:
  void manifest(httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  void archive(const std::string& file_name, httplib::Response& res);

  Options options_;
  BuildCatalog catalog_;
  StopSignal& stop_;
  std::string base_url_;
};

}  // namespace talvor::gate_server
