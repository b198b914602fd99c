#pragma once

// A gate server whose every answer the test decides, on 127.0.0.1 with a free
// port: the manifest and the grant as given (status and body), archives from
// memory, and an archive that stops after some bytes until the test lets it go
// on. Requests are logged as they arrive, before any answer is sent, so a
// test can tell that a request was (or was never) made.

#include "gate/records.h"
#include "launcher_version.h"
#include "support/wire_json.h"
#include "support/zip_builder.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvor::test {

// The gate's answers with their members as declared.
inline std::string manifest_json(std::string_view version,
                                 std::string_view min_launcher = kLauncherVersion,
                                 std::string_view server = "127.0.0.1:7777",
                                 std::string_view changelog = "Release notes") {
  gate::Manifest manifest;
  manifest.version = version;
  manifest.server = server;
  manifest.min_launcher_version = min_launcher;
  manifest.changelog = changelog;
  for (gate::ManifestFile* file : {&manifest.files.win64, &manifest.files.mac}) {
    file->path = "builds/game.zip";
    file->sha256 = std::string(64, '0');
    file->size = 0;
  }
  return wire_json(manifest);
}

inline std::string grant_json(std::string_view url, std::string_view sha256, std::uint64_t size,
                              std::string_view version) {
  return wire_json(gate::DownloadGrant{.url = std::string(url),
                                       .sha256 = std::string(sha256),
                                       .size = size,
                                       .version = std::string(version)});
}

class ScriptedGate {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  ScriptedGate() {
    // Bounds how long an idle kept-alive connection can occupy a worker thread.
    server_.set_keep_alive_timeout(1);
    server_.Get("/manifest", [this](const httplib::Request& req, httplib::Response& res) {
      log(req);
      answer(manifest(), res);
    });
    server_.Post("/download", [this](const httplib::Request& req, httplib::Response& res) {
      log(req);
      answer(grant(), res);
    });
    // The name is a single path segment: a name with a slash in it matches no route and never
    // reaches serve_archive().
    server_.Get(R"(/archives/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  log(req);
                  serve_archive(req.matches[1].str(), res);
                });
    // Binding comes before the thread starts, so port_ is final by the time base_url() can be
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the loop runs, so do not hand out a server
    // that could not be stopped yet.
    while (!server_.is_running()) std::this_thread::yield();
  }

  // A handler held in serve_archive() has to be woken first, or the join would wait for it
  // forever. stopping_ is set under the mutex so that a handler between testing its condition and
  // going to sleep cannot miss the change.
  ~ScriptedGate() {
    release();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  // The route handlers and the thread capture this, so the object must stay where it was built.
  ScriptedGate(const ScriptedGate&) = delete;
  ScriptedGate& operator=(const ScriptedGate&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string archive_url(std::string_view name) const {
    return base_url() + "/archives/" + std::string(name);
  }

  void set_manifest(Reply reply) {
    std::lock_guard lock(mutex_);
    manifest_ = std::move(reply);
  }
  void set_grant(Reply reply) {
    std::lock_guard lock(mutex_);
    grant_ = std::move(reply);
  }
  // Publishes `bytes` as archive `name` and grants it as `version` with its
  // real digest.
  void publish(std::string_view name, std::string bytes, std::string_view version) {
    // set_grant() locks the same non-recursive mutex, so the lock below may only be taken after it
    // returns. The digest and size have to be read before bytes is moved into the map.
    set_grant({200, grant_json(archive_url(name), sha256_hex(bytes), bytes.size(), version)});
    std::lock_guard lock(mutex_);
    archives_[std::string(name)] = std::move(bytes);
  }
  // Archives stop after `bytes` bytes until release().
  void hold_archives_after(std::uint64_t bytes) {
    // The limit applies to every archive and is an offset into its bytes. With 0 a download gets
    // no byte of the body until release().
    std::lock_guard lock(mutex_);
    hold_after_ = bytes;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_after_.reset();
    }
    changed_.notify_all();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Compares the whole log entry, method and path, as in "GET /manifest".
  std::size_t count(std::string_view request) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& r : requests_) n += r == request ? 1 : 0;
    return n;
  }
  // The bodies of the download requests (they carry the key).
  std::vector<std::string> grant_request_bodies() const {
    std::lock_guard lock(mutex_);
    return grant_bodies_;
  }
  // Waits until `n` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    // Counts from the start of the server, not from this call, so requests that came earlier
    // satisfy it at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

 private:
  Reply manifest() const {
    std::lock_guard lock(mutex_);
    return manifest_;
  }
  Reply grant() const {
    std::lock_guard lock(mutex_);
    return grant_;
  }

  // Called by the route handlers only, so a request for any other path leaves no entry.
  void log(const httplib::Request& req) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.method + " " + req.path);
      if (req.method == "POST") grant_bodies_.push_back(req.body);
    }
    changed_.notify_all();
  }

  static void answer(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  void serve_archive(const std::string& name, httplib::Response& res) {
    std::string bytes;
    {
      std::lock_guard lock(mutex_);
      auto found = archives_.find(name);
      if (found == archives_.end()) {
        res.status = 404;
        res.set_content("no such archive", "text/plain");
        return;
      }
      // Copied so that publish() can replace the archive while this response is still being sent.
      bytes = found->second;
    }
    // The provider runs after this function has returned, so it must share ownership of the bytes.
    auto data = std::make_shared<std::string>(std::move(bytes));
    res.set_content_provider(
        data->size(), "application/zip",
        [this, data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::size_t piece = std::min<std::size_t>(length, 16 * 1024);
          {
            std::unique_lock lock(mutex_);
            // Holding after 20000 bytes, a large archive goes out as 16384 bytes, then 3616, and
            // the next call, at offset 20000, waits here.
            if (hold_after_ && offset >= *hold_after_) {
              changed_.wait(lock,
                            [&] { return stopping_ || !hold_after_ || offset < *hold_after_; });
              // Returning false breaks the response off, so the client sees a body shorter than
              // announced.
              if (stopping_) return false;
            }
            // Looked at again because the limit may have changed or gone during the wait. Cutting
            // the piece makes the stop exact to the byte.
            if (hold_after_ && offset < *hold_after_) {
              piece = std::min<std::size_t>(piece, *hold_after_ - offset);
            }
          }
          // Written with the mutex free, so a slow client does not block the setters or the log.
          return sink.write(data->data() + offset, piece);
        });
  }

  // Guards the replies, archives, hold, stop flag and logs below. port_ needs no lock, as it is
  // set once in the constructor.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Reply manifest_{200, manifest_json("1.1.0")};
  // Until a test sets a grant or publishes an archive, download requests are answered with 404.
  Reply grant_{404, "{}"};
  std::map<std::string, std::string> archives_;
  std::optional<std::uint64_t> hold_after_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::string> grant_bodies_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace talvor::test
