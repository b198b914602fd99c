#pragma once

// Runs the real talvor-launcher binary in its command-line mode against a
// temporary data folder, and the development gate server next to it.

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvor::test {

namespace fs = std::filesystem;

inline const fs::path LAUNCHER_BINARY = TALVOR_TEST_LAUNCHER_BINARY;
inline const fs::path GATE_SERVER_BINARY = TALVOR_TEST_GATE_SERVER_BINARY;
inline const fs::path SAMPLE_GAME_BINARY = TALVOR_TEST_SAMPLE_GAME_BINARY;
inline const fs::path SAMPLE_BUILDS_DIR = TALVOR_TEST_SAMPLE_BUILDS_DIR;

inline constexpr std::string_view ERROR_NOT_FOUND_SUFFIX =
    ": expected Talvor.exe (at the root or one level down)";

// The last line of a stream's text, without its line break.
inline std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const auto start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Every file and directory below `dir`, relative, with "/" after directories.
inline std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string relative = it->path().lexically_relative(dir).generic_string();
    if (it->is_directory()) relative += "/";
    entries.insert(relative);
  }
  return entries;
}

// Every file below `dir` with its content; directories with an empty one.
using Files = std::map<std::string, std::string>;
inline Files snapshot(const fs::path& dir) {
  Files files;
  for (const std::string& entry : tree(dir)) {
    files[entry] = entry.ends_with('/') ? std::string() : read_file(dir / entry);
  }
  return files;
}

// `size` incompressible bytes from a xorshift generator, so archives of them
// take real time to download and unpack.
inline std::string noise(std::size_t size, std::uint64_t& state) {
  std::string data(size, '\0');
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return data;
}

// The sample game's archive: the binary at the root or in `folder`.
inline ZipBuilder game_build(std::string_view version, std::string folder = {}) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  ZipBuilder zip;
  if (!prefix.empty()) zip.dir(prefix);
  zip.file(prefix + "Talvor.exe", read_file(SAMPLE_GAME_BINARY), ZipBuilder::kDeflate, 0755);
  zip.file(prefix + "version.txt", std::string(version) + "\n");
  return zip;
}

// What the sample game wrote about its start.
struct GameReport {
  std::vector<std::string> argv;
  std::string cwd;
};

inline GameReport parse_game_report(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  GameReport report;
  if (doc.HasParseError() || !doc.IsObject()) return report;
  for (const auto& arg : doc["argv"].GetArray()) report.argv.emplace_back(arg.GetString());
  report.cwd = doc["cwd"].GetString();
  return report;
}

// One temporary home for the launcher: its data folder lives in here, the
// keyring is out of reach, and the game's report goes next to it.
class LauncherSandbox {
 public:
  // `xdg_name` names the per-user data folder inside the sandbox; any bytes
  // will do, valid UTF-8 or not.
  explicit LauncherSandbox(std::string xdg_name = "xdg") : xdg_name_(std::move(xdg_name)) {
    fs::create_directories(xdg());
  }

  fs::path xdg() const { return root_ / xdg_name_; }
  fs::path data_dir() const { return xdg() / "com.kestrelworks.talvor-launcher"; }
  fs::path game_report() const { return root_ / "game-report.json"; }
  fs::path root() const { return root_.path(); }

  Environment env(const std::string& gate_url) const {
    Environment env = current_environment();
    for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env.erase(proxy);
    }
    env["XDG_DATA_HOME"] = xdg().string();
    env["HOME"] = root_.path().string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
    env["TALVOR_GATE_URL"] = gate_url;
    env["TALVOR_SAMPLE_GAME_REPORT"] = game_report().string();
    env["TALVOR_SAMPLE_GAME_LINGER_MS"] = "0";
    return env;
  }

  ProcessResult run(const std::string& gate_url, const std::vector<std::string>& args,
                    std::string input = {}) const {
    return run_process(LAUNCHER_BINARY, args, env(gate_url), {std::move(input), false});
  }

  // The game reports once it runs; waits for that report (after a `play`).
  GameReport wait_for_game() const {
    EXPECT_TRUE(wait_for_file(game_report())) << "the game never reported";
    return parse_game_report(read_file(game_report()));
  }

 private:
  TempDir root_;
  std::string xdg_name_;
};

// The development gate server, as a child process; stop() ends it and
// returns everything it logged.
class DevGate {
 public:
  explicit DevGate(std::vector<std::string> args)
      : process_(GATE_SERVER_BINARY, args, current_environment()) {
    const bool started = process_.read_until(
        [](const std::string& out, const std::string&) { return out.find('\n') != out.npos; });
    if (!started) {
      throw std::runtime_error("the gate server did not start: " + process_.err());
    }
    url_ = process_.out().substr(0, process_.out().find('\n'));
  }
  ~DevGate() { stop(); }

  const std::string& url() const { return url_; }

  // Every request it answered, as "METHOD /path STATUS" lines.
  std::vector<std::string> stop() {
    if (!stopped_) {
      process_.kill(SIGTERM);
      result_ = process_.wait();
      stopped_ = true;
    }
    std::vector<std::string> requests;
    for (const std::string& line : lines(result_.err)) {
      constexpr std::string_view prefix = "talvor-gate-server: ";
      if (line.starts_with(prefix)) requests.push_back(line.substr(prefix.size()));
    }
    return requests;
  }

 private:
  ChildProcess process_;
  std::string url_;
  bool stopped_ = false;
  ProcessResult result_;
};

// A folder of builds for the development gate.
class BuildsFolder {
 public:
  const fs::path& path() const { return dir_.path(); }
  // One of the sample builds (1.0.0 at the root, 1.1.0 in a folder).
  void add_sample(std::string_view version) {
    const std::string name = "Talvor-" + std::string(version) + ".zip";
    fs::copy_file(SAMPLE_BUILDS_DIR / name, dir_ / name, fs::copy_options::overwrite_existing);
  }
  void add(std::string_view version, const std::string& zip) {
    write_file(dir_ / ("Talvor-" + std::string(version) + ".zip"), zip);
  }

 private:
  TempDir dir_;
};

}  // namespace talvor::test
