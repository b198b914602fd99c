// talvor-gate-server: a development gate server. It announces the newest game
// build found in a folder, grants downloads against a list of invite keys and
// serves the archives itself, so the launcher can be run and tested without
// the studio's infrastructure.

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPieceSize = 64 * 1024;

constexpr const char* kUsage =
    R"(Usage: talvor-gate-server --builds DIR (--key KEY | --keys FILE)... [options]

A development gate server for the Talvor launcher. It answers
  GET  /manifest           the newest build in DIR, as the launcher expects it
  POST /download           {"key":"...","platform":"win64"|"mac"}: a download grant
                           for the newest build, or 403 for a key it does not know
  GET  /builds/<file>      the archives themselves, with Content-Length

Builds: every file in DIR named Talvor-<version>.zip, where <version> is a
version tag such as 1.2.0 or v1.2 (an optional v, then digits and dots). The
newest by version order (numeric, component by component; 1.10 > 1.9) is the
one announced and granted, for every platform. Other files are ignored. The
folder is looked at again on every request, so dropping in a newer archive
publishes it; digests are computed once per file (size and time unchanged).

On start the server prints its base URL (e.g. http://127.0.0.1:41234) as the
first line on standard output, then serves until SIGTERM or SIGINT.

Options:
  --builds DIR             folder of game builds (required)
  --key KEY                accept this invite key (repeatable)
  --keys FILE              accept the keys in FILE, one per line; blank lines and
                           lines starting with # are skipped; the file is read
                           again on every download request
  --server ADDR            game server address in the manifest (default 127.0.0.1:7777)
  --min-launcher VERSION   minLauncherVersion in the manifest (default 0.1.0)
  --changelog TEXT         release notes in the manifest
                           (default "Talvor <version>, development build")
  --port N                 port to listen on (default 0: any free port)
  --host ADDR              address to listen on (default 127.0.0.1, loopback only)
  --public-url URL         base URL written into grants (default: the URL printed on start)
  --quiet                  do not log requests on standard error

Fault switches for tests:
  --manifest-status N      answer /manifest with HTTP status N and no manifest
  --download-status N      answer /download with HTTP status N and no grant
  --manifest-version TEXT  announce TEXT as the manifest's version
  --grant-version TEXT     name TEXT as the granted version
  --wrong-digest           grant a digest that does not match the archive
  --download-delay-ms N    wait N ms after the archive's headers before its body
  --piece-delay-ms N       wait N ms between 64 KiB pieces of an archive
  --no-content-length      send archives chunked, without Content-Length
  --cut-archive-at BYTES   close the connection after BYTES bytes of an archive
  --help                   show this text
)";

struct Options {
  fs::path builds_dir;
  std::vector<std::string> keys;
  std::optional<fs::path> keys_file;
  std::string server = "127.0.0.1:7777";
  std::string min_launcher = "0.1.0";
  std::optional<std::string> changelog;
  int port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::string> public_url;
  bool quiet = false;
  std::optional<int> manifest_status;
  std::optional<int> download_status;
  std::optional<std::string> manifest_version;
  std::optional<std::string> grant_version;
  bool wrong_digest = false;
  int download_delay_ms = 0;
  int piece_delay_ms = 0;
  bool no_content_length = false;
  std::optional<std::uint64_t> cut_archive_at;
};

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "talvor-gate-server: " << message << "\n"
            << "Try 'talvor-gate-server --help'.\n";
  std::exit(2);
}

template <typename Int>
Int parse_number(const std::string& flag, const std::string& text, Int min, Int max) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    usage_error(flag + " needs a number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not '" + text + "'");
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  bool have_builds = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) usage_error(flag + " needs a value");
      return args[++i];
    };
    auto no_value = [&] {
      if (inline_value) usage_error(flag + " takes no value");
    };
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (flag == "--builds") {
      options.builds_dir = value();
      have_builds = true;
    } else if (flag == "--key") {
      options.keys.push_back(value());
    } else if (flag == "--keys") {
      options.keys_file = value();
    } else if (flag == "--server") {
      options.server = value();
    } else if (flag == "--min-launcher") {
      options.min_launcher = value();
    } else if (flag == "--changelog") {
      options.changelog = value();
    } else if (flag == "--port") {
      options.port = parse_number<int>(flag, value(), 0, 65535);
    } else if (flag == "--host") {
      options.host = value();
    } else if (flag == "--public-url") {
      std::string url = value();
      while (url.ends_with('/')) url.pop_back();
      options.public_url = url;
    } else if (flag == "--quiet") {
      no_value();
      options.quiet = true;
    } else if (flag == "--manifest-status") {
      options.manifest_status = parse_number<int>(flag, value(), 100, 599);
    } else if (flag == "--download-status") {
      options.download_status = parse_number<int>(flag, value(), 100, 599);
    } else if (flag == "--manifest-version") {
      options.manifest_version = value();
    } else if (flag == "--grant-version") {
      options.grant_version = value();
    } else if (flag == "--wrong-digest") {
      no_value();
      options.wrong_digest = true;
    } else if (flag == "--download-delay-ms") {
      options.download_delay_ms = parse_number<int>(flag, value(), 0, 3'600'000);
    } else if (flag == "--piece-delay-ms") {
      options.piece_delay_ms = parse_number<int>(flag, value(), 0, 3'600'000);
    } else if (flag == "--no-content-length") {
      no_value();
      options.no_content_length = true;
    } else if (flag == "--cut-archive-at") {
      options.cut_archive_at = parse_number<std::uint64_t>(flag, value(), 0, UINT64_MAX);
    } else {
      usage_error("unknown option '" + args[i] + "'");
    }
  }
  if (!have_builds) usage_error("--builds DIR is required");
  if (options.keys.empty() && !options.keys_file) {
    usage_error("give at least one invite key with --key KEY or --keys FILE");
  }
  return options;
}

// --- version order -----------------------------------------------------------

// A build's version as it appears in its file name: an optional v, a digit,
// then digits and dots.
bool is_version_tag(std::string_view tag) {
  if (tag.starts_with('v')) tag.remove_prefix(1);
  if (tag.empty() || tag.front() < '0' || tag.front() > '9') return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Components as the launcher orders them: leading v's dropped, split at dots,
// an empty or oversized piece counts as 0, a longer sequence with an equal
// prefix is newer.
std::vector<std::uint64_t> version_components(std::string_view tag) {
  while (tag.starts_with('v')) tag.remove_prefix(1);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = tag.find('.');
    std::string_view piece = tag.substr(0, dot);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) value = 0;
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    tag.remove_prefix(dot + 1);
  }
  return out;
}

// --- builds ------------------------------------------------------------------

std::string os_error(int err) {
  return std::system_category().message(err);
}

std::optional<std::string> sha256_hex_of_file(const fs::path& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = os_error(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = os_error(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

struct Build {
  std::string file_name;
  std::string version;
  fs::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

class BuildCatalog {
 public:
  explicit BuildCatalog(fs::path dir) : dir_(std::move(dir)) {}

  // All usable builds in the folder right now. Digests are remembered per
  // file as long as its size and modification time stay the same.
  std::vector<Build> scan(std::string& error) {
    std::lock_guard lock(mutex_);
    std::vector<Build> builds;
    std::error_code ec;
    fs::directory_iterator it(dir_, ec);
    if (ec) {
      error = "cannot read the builds folder " + dir_.string() + ": " + ec.message();
      return builds;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (!name.starts_with("Talvor-") || !name.ends_with(".zip")) continue;
      std::string version = name.substr(7, name.size() - 7 - 4);
      if (!is_version_tag(version)) continue;
      struct stat st {};
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto& cached = cache_[name];
      if (cached.sha256.empty() || cached.size != static_cast<std::uint64_t>(st.st_size) ||
          cached.mtime_ns != mtime_ns(st)) {
        std::string hash_error;
        auto hash = sha256_hex_of_file(it->path(), hash_error);
        if (!hash) {
          std::cerr << "talvor-gate-server: skipping " << name << ": " << hash_error << "\n";
          cache_.erase(name);
          continue;
        }
        cached = {static_cast<std::uint64_t>(st.st_size), mtime_ns(st), *hash};
      }
      builds.push_back({name, version, it->path(), cached.size, cached.sha256});
    }
    if (ec) error = "cannot read the builds folder " + dir_.string() + ": " + ec.message();
    return builds;
  }

  std::optional<Build> newest(std::string& error) {
    auto builds = scan(error);
    if (builds.empty()) {
      if (error.empty()) error = "no Talvor-<version>.zip in " + dir_.string();
      return std::nullopt;
    }
    return *std::max_element(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
      auto ca = version_components(a.version);
      auto cb = version_components(b.version);
      if (ca != cb) return ca < cb;
      return a.file_name < b.file_name;  // equivalent tags: any fixed choice
    });
  }

  std::optional<Build> find(const std::string& file_name, std::string& error) {
    for (auto& build : scan(error)) {
      if (build.file_name == file_name) return build;
    }
    return std::nullopt;
  }

 private:
  struct Cached {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::string sha256;
  };
  static std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

// --- keys --------------------------------------------------------------------

std::string trim_ascii(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::set<std::string>> load_keys(const Options& options, std::string& error) {
  std::set<std::string> keys(options.keys.begin(), options.keys.end());
  if (options.keys_file) {
    std::ifstream in(*options.keys_file, std::ios::binary);
    if (!in) {
      error = "cannot read the keys file " + options.keys_file->string() + ": " + os_error(errno);
      return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::string key = trim_ascii(line);
      if (key.empty() || key.starts_with('#')) continue;
      keys.insert(key);
    }
    if (in.bad()) {
      error = "cannot read the keys file " + options.keys_file->string();
      return std::nullopt;
    }
  }
  return keys;
}

// --- responses ---------------------------------------------------------------

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void write_string(JsonWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void json_error(httplib::Response& res, int status, std::string_view message) {
  rapidjson::StringBuffer buffer;
  JsonWriter w(buffer);
  w.StartObject();
  write_string(w, "error");
  write_string(w, message);
  w.EndObject();
  res.status = status;
  // These statuses carry no body; sending one anyway would leave stray bytes
  // on a kept-alive connection for the client's next request to trip over.
  if (status == 204 || status == 304 || status < 200) return;
  res.set_content(buffer.GetString(), buffer.GetSize(), "application/json");
}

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

struct OpenArchive {
  int fd = -1;
  ~OpenArchive() {
    if (fd >= 0) ::close(fd);
  }
};

class GateServer {
 public:
  GateServer(Options options, StopSignal& stop)
      : options_(std::move(options)), catalog_(options_.builds_dir), stop_(stop) {}

  void set_base_url(std::string url) { base_url_ = std::move(url); }

  void install(httplib::Server& server) {
    server.Get("/manifest",
               [this](const httplib::Request&, httplib::Response& res) { manifest(res); });
    server.Post("/download", [this](const httplib::Request& req, httplib::Response& res) {
      download(req, res);
    });
    server.Get(R"(/builds/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      archive(req.matches[1].str(), res);
    });
  }

  // What a newcomer wants to see on start; the keys themselves stay unsaid.
  std::string summary() {
    std::string error;
    auto build = catalog_.newest(error);
    auto keys = load_keys(options_, error);
    return "serving " + (build ? "Talvor " + build->version : std::string("no build")) + " from " +
           options_.builds_dir.string() + " to " + std::to_string(keys ? keys->size() : 0) +
           " invite key(s), game server " + options_.server + "; stop with Ctrl-C";
  }

  bool check_start(std::string& error) {
    if (!catalog_.newest(error)) return false;
    return load_keys(options_, error).has_value();
  }

 private:
  void manifest(httplib::Response& res) {
    if (options_.manifest_status) {
      json_error(res, *options_.manifest_status, "manifest status forced by --manifest-status");
      return;
    }
    std::string error;
    auto build = catalog_.newest(error);
    if (!build) {
      std::cerr << "talvor-gate-server: " << error << "\n";
      json_error(res, 503, error);
      return;
    }
    std::string version = options_.manifest_version.value_or(build->version);
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    write_string(w, "version");
    write_string(w, version);
    write_string(w, "server");
    write_string(w, options_.server);
    write_string(w, "minLauncherVersion");
    write_string(w, options_.min_launcher);
    write_string(w, "changelog");
    write_string(w, options_.changelog.value_or("Talvor " + version + ", development build"));
    write_string(w, "files");
    w.StartObject();
    for (const char* platform : {"win64", "mac"}) {
      write_string(w, platform);
      w.StartObject();
      write_string(w, "path");
      write_string(w, "builds/" + build->file_name);
      write_string(w, "sha256");
      write_string(w, build->sha256);
      write_string(w, "size");
      w.Uint64(build->size);
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    res.set_content(buffer.GetString(), buffer.GetSize(), "application/json");
  }

  void download(const httplib::Request& req, httplib::Response& res) {
    if (options_.download_status) {
      json_error(res, *options_.download_status, "download status forced by --download-status");
      return;
    }
    rapidjson::Document body;
    body.Parse(req.body.data(), req.body.size());
    if (body.HasParseError() || !body.IsObject() || !body.HasMember("key") ||
        !body["key"].IsString() || !body.HasMember("platform") || !body["platform"].IsString()) {
      json_error(res, 400, R"(expected a JSON object {"key": string, "platform": string})");
      return;
    }
    std::string key(body["key"].GetString(), body["key"].GetStringLength());
    std::string platform(body["platform"].GetString(), body["platform"].GetStringLength());

    std::string error;
    auto keys = load_keys(options_, error);
    if (!keys) {
      std::cerr << "talvor-gate-server: " << error << "\n";
      json_error(res, 500, "the gate cannot read its keys");
      return;
    }
    if (!keys->contains(key)) {
      json_error(res, 403, "invite key rejected");
      return;
    }
    if (platform != "win64" && platform != "mac") {
      json_error(res, 400, "unknown platform");
      return;
    }
    auto build = catalog_.newest(error);
    if (!build) {
      std::cerr << "talvor-gate-server: " << error << "\n";
      json_error(res, 503, error);
      return;
    }
    std::string digest = build->sha256;
    if (options_.wrong_digest) digest.back() = digest.back() == '0' ? '1' : '0';

    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    write_string(w, "url");
    write_string(w, base_url_ + "/builds/" + build->file_name);
    write_string(w, "sha256");
    write_string(w, digest);
    write_string(w, "size");
    w.Uint64(build->size);
    write_string(w, "version");
    write_string(w, options_.grant_version.value_or(build->version));
    w.EndObject();
    res.set_content(buffer.GetString(), buffer.GetSize(), "application/json");
  }

  void archive(const std::string& file_name, httplib::Response& res) {
    std::string error;
    auto build = catalog_.find(file_name, error);
    if (!build) {
      json_error(res, 404, "no such build");
      return;
    }
    auto file = std::make_shared<OpenArchive>();
    file->fd = ::open(build->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
      std::string why = os_error(errno);
      std::cerr << "talvor-gate-server: cannot open " << build->path << ": " << why << "\n";
      json_error(res, 500, "cannot open the build");
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);

    // Writes one piece from `offset`; false ends the response (and, when a
    // length was announced, leaves the body short).
    auto send_piece = [this, file, size](std::uint64_t offset, httplib::DataSink& sink) -> bool {
      if (offset == 0 && options_.download_delay_ms > 0 &&
          !stop_.sleep_for(std::chrono::milliseconds(options_.download_delay_ms))) {
        return false;
      }
      if (offset > 0 && options_.piece_delay_ms > 0 &&
          !stop_.sleep_for(std::chrono::milliseconds(options_.piece_delay_ms))) {
        return false;
      }
      std::uint64_t want = std::min<std::uint64_t>(kPieceSize, size - offset);
      if (options_.cut_archive_at) {
        if (offset >= *options_.cut_archive_at) return false;
        want = std::min(want, *options_.cut_archive_at - offset);
      }
      char buffer[kPieceSize];
      ssize_t n;
      do {
        n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;  // read error, or the file shrank under us
      return sink.write(buffer, static_cast<std::size_t>(n));
    };

    if (options_.no_content_length) {
      res.set_chunked_content_provider(
          "application/zip", [send_piece, size](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
              sink.done();
              return true;
            }
            return send_piece(offset, sink);
          });
    } else {
      res.set_content_provider(
          static_cast<std::size_t>(size), "application/zip",
          [send_piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return send_piece(offset, sink);
          });
    }
  }

  Options options_;
  BuildCatalog catalog_;
  StopSignal& stop_;
  std::string base_url_;
};

std::string url_host(const std::string& host) {
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1";
  if (host == "::") return "[::1]";
  if (host.find(':') != std::string::npos) return "[" + host + "]";
  return host;
}

}  // namespace

int main(int argc, char** argv) {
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
