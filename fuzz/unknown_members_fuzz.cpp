// Members the readers do not know are skipped, whatever their value: a gate
// may add members, and an earlier launcher's current.json must still read.
// The input is one JSON value (after a first byte that picks a record and a
// place); it is added as a member unknown to the record at that place. When
// the value is well-formed JSON, the record must read exactly as without it;
// what the reader makes of anything else is the other targets' concern.
#include "gate/records.h"
#include "install/current_install.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kUnknown = "\"zz_later\":";

// Records with a mark, @, where the unknown member goes.
constexpr std::array<std::string_view, 9> kRecords = {
    R"({@"version":"1.2.0","server":"127.0.0.1:7777","minLauncherVersion":"0.1.0","changelog":"c","files":{"win64":{"path":"a.zip","sha256":"ab","size":1},"mac":{"path":"b.zip","sha256":"cd","size":2}}})",
    R"({"version":"1.2.0",@"server":"127.0.0.1:7777","minLauncherVersion":"0.1.0","changelog":"c","files":{"win64":{"path":"a.zip","sha256":"ab","size":1},"mac":{"path":"b.zip","sha256":"cd","size":2}}})",
    R"({"version":"1.2.0","server":"127.0.0.1:7777","minLauncherVersion":"0.1.0","changelog":"c","files":{@"win64":{"path":"a.zip","sha256":"ab","size":1},"mac":{"path":"b.zip","sha256":"cd","size":2}}})",
    R"({"version":"1.2.0","server":"127.0.0.1:7777","minLauncherVersion":"0.1.0","changelog":"c","files":{"win64":{"path":"a.zip",@"sha256":"ab","size":1},"mac":{"path":"b.zip","sha256":"cd","size":2}}})",
    R"({"version":"1.2.0","server":"127.0.0.1:7777","minLauncherVersion":"0.1.0","changelog":"c","files":{"win64":{"path":"a.zip","sha256":"ab","size":1},"mac":{@"path":"b.zip","sha256":"cd","size":2}},@"x":0})",
    R"({@"url":"http://127.0.0.1/a.zip","sha256":"ab","size":5,"version":"1.2.0"})",
    R"({"url":"http://127.0.0.1/a.zip","sha256":"ab",@"size":5,"version":"1.2.0"})",
    "{@\n  \"version\": \"1.2.0\",\n  \"install_path\": \"/data/versions/1.2.0\"\n}",
    "{\n  \"version\": \"1.2.0\",@\n  \"install_path\": \"/data/versions/1.2.0\"\n}",
};

bool same(const talvor::gate::ManifestFile& a, const talvor::gate::ManifestFile& b) {
  return a.path == b.path && a.sha256 == b.sha256 && a.size == b.size;
}

bool same(const talvor::gate::Manifest& a, const talvor::gate::Manifest& b) {
  return a.version == b.version && a.server == b.server &&
         a.min_launcher_version == b.min_launcher_version && a.changelog == b.changelog &&
         same(a.files.win64, b.files.win64) && same(a.files.mac, b.files.mac);
}

bool same(const talvor::gate::DownloadGrant& a, const talvor::gate::DownloadGrant& b) {
  return a.url == b.url && a.sha256 == b.sha256 && a.size == b.size && a.version == b.version;
}

// The body with every mark replaced: by the unknown member, or by nothing.
std::string fill(std::string_view record, std::string_view value) {
  std::string out;
  for (char c : record) {
    if (c != '@') {
      out += c;
      continue;
    }
    if (value.data() == nullptr) continue;
    out += kUnknown;
    out += value;
    out += ',';
  }
  // A mark always stands before a member, so the comma is never the last
  // thing in an object.
  return out;
}

template <class Read, class Same>
void check(std::string_view record, std::string_view value, bool well_formed, Read read,
           Same equal) {
  const auto base = read(fill(record, {}));
  require(base.has_value());
  const auto extended = read(fill(record, value));
  if (well_formed) {
    require(extended.has_value());
    require(equal(*base, *extended));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t which = data[0] % kRecords.size();
  const std::string_view value(reinterpret_cast<const char*>(data + 1), size - 1);

  // Well-formed as far as the JSON parser is concerned; the readers skip
  // more than that (numbers past a double's range, half surrogate pairs),
  // which is not asserted here.
  // Read straight from memory: the length-bounded Parse would skip a
  // byte-order mark, or a part of one, before the value, and the parser takes
  // a NUL byte for the end of its input wherever it is (JSON has no place for
  // one outside a string, nor raw inside one).
  rapidjson::MemoryStream stream(value.data(), value.size());
  rapidjson::Document document;
  document.ParseStream<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag,
                       rapidjson::UTF8<>>(stream);
  const bool well_formed =
      !document.HasParseError() && value.find('\0') == std::string_view::npos;

  const std::string_view record = kRecords[which];
  if (which < 5) {
    check(
        record, value, well_formed,
        [](const std::string& body) { return talvor::gate::parse_manifest(body); },
        [](const auto& a, const auto& b) { return same(a, b); });
  } else if (which < 7) {
    check(
        record, value, well_formed,
        [](const std::string& body) { return talvor::gate::parse_download_grant(body); },
        [](const auto& a, const auto& b) { return same(a, b); });
  } else {
    check(
        record, value, well_formed,
        [](const std::string& body) { return talvor::install::decode_current_install(body); },
        [](const auto& a, const auto& b) {
          return a.version == b.version && a.install_path == b.install_path;
        });
  }
  return 0;
}
