#include "gate/records.h"

#include "gate/wire_readers.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace talvor::gate {
namespace {

namespace strict = text::strict;
using strict::RecordSchema;

// The schema must describe Record itself: its type does not name the record, so nothing in this
// signature ties the two together.
template <class Record>
std::expected<Record, GateError> read(std::string_view body, const RecordSchema& schema) {
  auto record = strict::read_record<Record>(body, schema);
  if (!record) return std::unexpected(GateError::schema_mismatch(record.error().text()));
  return std::move(*record);
}

}  // namespace

std::expected<Manifest, GateError> parse_manifest(std::string_view body) {
  return read<Manifest>(body, wire::kManifest);
}

std::expected<DownloadGrant, GateError> parse_download_grant(std::string_view body) {
  return read<DownloadGrant>(body, wire::kDownloadGrant);
}

std::string download_request_body(std::string_view key, std::string_view platform) {
  // The writer escapes quotation mark, backslash and control characters and
  // leaves every other byte as it is.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("key");
  // Passing the length means the view needs no terminating null.
  writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  writer.Key("platform");
  writer.String(platform.data(), static_cast<rapidjson::SizeType>(platform.size()));
  writer.EndObject();
  // The text is copied out because the buffer ends with this function. A key of a"b with platform
  // mac gives {"key":"a\"b","platform":"mac"}.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace talvor::gate
