#include "app/commands.h"
#include "app/invite_key.h"
#include "gate/version_tag.h"
#include "install/current_install.h"
#include "text/utf8.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace talvor::app {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The page and the command line both expect UTF-8; a record read from disk
// could carry anything, so bad sequences become U+FFFD rather than broken JSON.
void write_string(JsonWriter& writer, std::string_view text) {
  const std::string valid = text::lossy_utf8(text);
  writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void write_value(JsonWriter& writer, const std::string& text) {
  write_string(writer, text);
}
void write_value(JsonWriter& writer, bool flag) {
  writer.Bool(flag);
}
void write_value(JsonWriter& writer, std::uint64_t number) {
  writer.Uint64(number);
}
template <class Value>
void write_value(JsonWriter& writer, const std::optional<Value>& value) {
  if (value) {
    write_value(writer, *value);
  } else {
    writer.Null();
  }
}

// One compact object, every member of the record in its declared order, an
// empty optional as null.
template <class Record>
std::string write_record(const Record& record) {
  rapidjson::StringBuffer buffer;
  JsonWriter writer(buffer);
  writer.StartObject();
  visit_fields(record, [&writer](std::string_view key, const auto& value) {
    writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
    write_value(writer, value);
  });
  writer.EndObject();
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace

std::string to_json(const StatusReport& report) {
  return write_record(report);
}

std::string to_json(const UpdateProgress& progress) {
  return write_record(progress);
}

StatusReport build_status_report(const std::filesystem::path& data_dir,
                                 const std::optional<gate::Manifest>& manifest) {
  StatusReport report;
  report.launcher_version = std::string(LAUNCHER_VERSION);
  if (auto current = install::read_current_install(data_dir)) {
    report.installed_version = std::move(current->version);
  }

  // The launcher check comes first: an outdated launcher may neither update
  // nor play, whatever is installed.
  if (!manifest) {
    report.status = "offline";
  } else if (gate::is_newer(manifest->min_launcher_version, LAUNCHER_VERSION)) {
    report.status = "launcherOutdated";
  } else if (!report.installed_version ||
             gate::is_newer(manifest->version, *report.installed_version)) {
    report.status = "updateAvailable";
  } else {
    report.status = "upToDate";
  }

  // The members that show the manifest's, as declared; none when offline.
  if (manifest) {
    visit_copies(report, *manifest, [](auto& member, const auto& from) { member = from; });
  }
  // Asks the keyring without ever prompting: a status load must not pop an
  // unlock prompt. A sealed key behind a locked keyring counts as stored.
  report.has_invite_key = has_invite_key(data_dir);
  return report;
}

}  // namespace talvor::app
