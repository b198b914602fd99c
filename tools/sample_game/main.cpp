// A stand-in for the game binary, shipped in the development builds as
// Talvor.exe. It shows what the launcher handed over (its argument and its
// working directory) and, for tests, writes the same as one JSON line to the
// file named by TALVOR_SAMPLE_GAME_REPORT.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr int kDefaultLingerMs = 3000;

void write_string(rapidjson::Writer<rapidjson::StringBuffer>& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

std::string report_line(int argc, char** argv, const std::string& cwd) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  write_string(w, "argv");
  w.StartArray();
  for (int i = 0; i < argc; ++i) write_string(w, argv[i]);
  w.EndArray();
  write_string(w, "cwd");
  write_string(w, cwd);
  write_string(w, "pid");
  w.Int64(::getpid());
  // Variables named in TALVOR_SAMPLE_GAME_REPORT_ENV (comma-separated) are
  // echoed, so a test can see that the game got the launcher's environment.
  if (const char* names = std::getenv("TALVOR_SAMPLE_GAME_REPORT_ENV")) {
    write_string(w, "env");
    w.StartObject();
    std::string_view rest(names);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string name(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty()) continue;
      write_string(w, name);
      if (const char* value = std::getenv(name.c_str())) {
        write_string(w, value);
      } else {
        w.Null();
      }
    }
    w.EndObject();
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// The report appears whole or not at all: a test polling for it never reads
// half a line.
bool write_report(const std::filesystem::path& path, const std::string& line) {
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) {
    std::cerr << "Talvor sample game: cannot write " << temp << ": " << std::strerror(errno)
              << "\n";
    return false;
  }
  bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size();
  ok = std::fclose(file) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) {
    std::cerr << "Talvor sample game: cannot write " << path << ": "
              << (ec ? ec.message() : std::strerror(errno)) << "\n";
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

int linger_ms() {
  const char* text = std::getenv("TALVOR_SAMPLE_GAME_LINGER_MS");
  if (text == nullptr) return kDefaultLingerMs;
  int value = 0;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
  if (ec != std::errc() || *end != '\0' || value < 0) return kDefaultLingerMs;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (ec) cwd = "(unknown: " + ec.message() + ")";

  std::cout << "Talvor sample game\n"
            << "  server: " << (argc > 1 ? argv[1] : "(none given)") << "\n"
            << "  arguments: " << (argc - 1) << "\n"
            << "  working directory: " << cwd << std::endl;

  int status = 0;
  if (const char* report = std::getenv("TALVOR_SAMPLE_GAME_REPORT"); report && *report) {
    if (!write_report(report, report_line(argc, argv, cwd))) status = 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms()));
  return status;
}
