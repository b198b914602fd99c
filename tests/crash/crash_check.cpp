// Looks at a data directory the way the launcher does after a restart, once
// the one repair that update and play make under the lock is done (a parked
// copy of the installed version put back where a swap cut short left it): the
// record of the current installation, the status report built from it and
// the game binary the launch would start. Reads one data directory per line
// on standard input and answers each with one line of JSON on standard
// output, so one process serves every crash state of an exploration:
//   {"record":"absent"|"unreadable"|"readable","installedVersion":…,
//    "installPath":…,"status":…,"binary":…|null,"binaryError":…|null}
// The manifest the report is built against names LATEST (the first argument).

#include "app/commands.h"
#include "game/game_binary.h"
#include "gate/records.h"
#include "install/current_install.h"
#include "install/version_names.h"
#include "platform/file_io.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using talvor::platform::utf8_of;

void put_string_or_null(rapidjson::Writer<rapidjson::StringBuffer>& out,
                        const std::optional<std::string>& text) {
  if (text)
    out.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
  else
    out.Null();
}

std::string look_at(const fs::path& data_dir, const talvor::gate::Manifest& manifest) {
  std::error_code ec;
  const fs::path record_path = data_dir / "current.json";
  const bool present = fs::exists(fs::symlink_status(record_path, ec));
  const auto record = talvor::install::read_current_install(data_dir);
  if (record) talvor::install::restore_parked_version(data_dir, *record);
  const auto report = talvor::app::build_status_report(data_dir, manifest);

  std::optional<std::string> binary;
  std::optional<std::string> binary_error;
  if (record) {
    auto located =
        talvor::app::locate_game_binary(talvor::platform::path_from_utf8(record->install_path));
    if (located)
      binary = utf8_of(*located);
    else
      binary_error = located.error();
  }

  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
  out.StartObject();
  out.Key("record");
  out.String(!present ? "absent" : record ? "readable" : "unreadable");
  out.Key("installedVersion");
  put_string_or_null(out, report.installed_version);
  out.Key("installPath");
  put_string_or_null(out, record ? std::optional(record->install_path) : std::nullopt);
  out.Key("status");
  out.String(report.status.c_str());
  out.Key("binary");
  put_string_or_null(out, binary);
  out.Key("binaryError");
  put_string_or_null(out, binary_error);
  out.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: talvor_crash_check LATEST_VERSION < data-directories\n";
    return 2;
  }
  talvor::gate::Manifest manifest;
  manifest.version = argv[1];
  manifest.server = "127.0.0.1:7777";
  manifest.min_launcher_version = "0.1.0";
  manifest.changelog = "crash states";
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << look_at(talvor::platform::path_from_utf8(line), manifest) << std::endl;
  }
  return 0;
}
