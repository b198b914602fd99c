/*
 * Answers HTTP requests for the newest build's manifest, for a download grant and for the archive
 * itself. install binds the routes to handlers on this object; manifest and download ask the
 * catalog for the newest build when a request comes in, while archive looks up the build named in
 * the path. The grant's URL is made from base_url_ and names the /builds/ path that archive
 * serves, so base_url_ has to be set before requests arrive. The fault switches in options_ each
 * bend one part of an answer, and refusals go out as JSON through json_error.
 */
#include "gate_server.h"

#include "file_digest.h"
#include "keys.h"

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string_view>

// The wire shapes the launcher reads (manifest and grant) are written here
// by hand, key by key, and not from the launcher's records: see
// version_order.h for why this server shares none of the launcher's code.
namespace talvor::gate_server {
namespace {

// The most one call of send_piece reads. It is also the size of its stack buffer and the step
// between two piece delays.
constexpr std::size_t kPieceSize = 64 * 1024;

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length along, so a string with a NUL inside is written whole.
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

// Shared by the copies of the content provider; the descriptor closes when the last copy is
// destroyed, whether the body was finished or broken off.
struct OpenArchive {
  int fd = -1;
  ~OpenArchive() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The handlers keep a plain pointer to this object, so it must outlive the server's use of them.
void GateServer::install(httplib::Server& server) {
  server.Get("/manifest",
             [this](const httplib::Request&, httplib::Response& res) { manifest(res); });
  server.Post("/download",
              [this](const httplib::Request& req, httplib::Response& res) { download(req, res); });
  // The group takes one path segment: /builds/a.zip gives "a.zip", while /builds/x/a.zip does not
  // match.
  server.Get(R"(/builds/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    archive(req.matches[1].str(), res);
  });
}

// Problems do not stop the summary: a missing build reads "no build" and unreadable keys count as
// 0.
std::string GateServer::summary() {
  std::string error;
  auto build = catalog_.newest(error);
  auto keys = load_keys(options_, error);
  return "serving " + (build ? "Talvor " + build->version : std::string("no build")) + " from " +
         options_.builds_dir.string() + " to " + std::to_string(keys ? keys->size() : 0) +
         " invite key(s), game server " + options_.server + "; stop with Ctrl-C";
}

// Needs a build and readable keys. A keys file without any key in it still passes, and then, with
// no --key given, every download is answered with 403.
bool GateServer::check_start(std::string& error) {
  if (!catalog_.newest(error)) return false;
  return load_keys(options_, error).has_value();
}

void GateServer::manifest(httplib::Response& res) {
  // Tested before the catalog is asked, so a forced status does not depend on the builds folder.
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
  // A replaced version also shows up in the default changelog below; the file name, digest and
  // size stay those of the real build.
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
  // Both platforms get the same archive, and its path is relative, unlike the full URL in a grant.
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

void GateServer::download(const httplib::Request& req, httplib::Response& res) {
  if (options_.download_status) {
    json_error(res, *options_.download_status, "download status forced by --download-status");
    return;
  }
  rapidjson::Document body;
  body.Parse(req.body.data(), req.body.size());
  // The order matters: IsObject comes before HasMember, and HasMember before the lookup by name,
  // since RapidJSON asserts on a wrong type or an absent member.
  if (body.HasParseError() || !body.IsObject() || !body.HasMember("key") ||
      !body["key"].IsString() || !body.HasMember("platform") || !body["platform"].IsString()) {
    json_error(res, 400, R"(expected a JSON object {"key": string, "platform": string})");
    return;
  }
  std::string key(body["key"].GetString(), body["key"].GetStringLength());
  std::string platform(body["platform"].GetString(), body["platform"].GetStringLength());

  std::string error;
  // Loaded for this request alone, so an edited keys file counts from the next download on without
  // a restart.
  auto keys = load_keys(options_, error);
  if (!keys) {
    std::cerr << "talvor-gate-server: " << error << "\n";
    json_error(res, 500, "the gate cannot read its keys");
    return;
  }
  // The key is judged before the platform, so an unknown key gets 403 even when the platform is
  // wrong too.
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
  // Changes just the last digit, so the digest keeps its length and stays valid hex: "...a0"
  // becomes "...a1", and "...a7" becomes "...a0". The manifest still gives the true digest.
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

void GateServer::archive(const std::string& file_name, httplib::Response& res) {
  std::string error;
  // The requested name serves only as a lookup key; the path opened below is the one in the
  // catalog's entry.
  auto build = catalog_.find(file_name, error);
  if (!build) {
    json_error(res, 404, "no such build");
    return;
  }
  auto file = std::make_shared<OpenArchive>();
  file->fd = ::open(build->path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
    // Taken first, before the output below can change errno.
    std::string why = os_error(errno);
    std::cerr << "talvor-gate-server: cannot open " << build->path << ": " << why << "\n";
    json_error(res, 500, "cannot open the build");
    return;
  }
  // The size comes from the open descriptor rather than the catalog's entry, so the announced
  // length belongs to the very file being read.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Writes one piece from `offset`; false ends the response (and, when a
  // length was announced, leaves the body short).
  auto send_piece = [this, file, size](std::uint64_t offset, httplib::DataSink& sink) -> bool {
    // The two waits exclude each other: the first piece takes the download delay, later ones the
    // piece delay. A stop during either ends the body at once.
    if (offset == 0 && options_.download_delay_ms > 0 &&
        !stop_.sleep_for(std::chrono::milliseconds(options_.download_delay_ms))) {
      return false;
    }
    if (offset > 0 && options_.piece_delay_ms > 0 &&
        !stop_.sleep_for(std::chrono::milliseconds(options_.piece_delay_ms))) {
      return false;
    }
    // Needs offset <= size, as the subtraction is unsigned and would wrap.
    std::uint64_t want = std::min<std::uint64_t>(kPieceSize, size - offset);
    if (options_.cut_archive_at) {
      if (offset >= *options_.cut_archive_at) return false;
      // With a cut at 100000, the pieces are 65536 and 34464 bytes when reads are full; the next
      // call starts at 100000 and returns false.
      want = std::min(want, *options_.cut_archive_at - offset);
    }
    char buffer[kPieceSize];
    ssize_t n;
    do {
      // pread takes the position as an argument, so each piece depends on its offset alone. A
      // short read is fine: the next call continues after the bytes written.
      n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;  // read error, or the file shrank under us
    return sink.write(buffer, static_cast<std::size_t>(n));
  };

  if (options_.no_content_length) {
    res.set_chunked_content_provider(
        "application/zip", [send_piece, size](std::size_t offset, httplib::DataSink& sink) {
          // Without an announced length, done() is what marks the end of the body; returning false
          // instead would look like a broken transfer.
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

}  // namespace talvor::gate_server
