#include "install/current_install.h"

#include "install/wire_readers.h"
#include "platform/file_io.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <utility>

namespace talvor::install {
namespace {

namespace strict = text::strict;

constexpr std::string_view kRecordName = "current.json";
constexpr std::string_view kNextRecordName = "current.json.tmp";

// `text` as a JSON string: quotation mark, backslash and control characters
// escaped, everything else as UTF-8. None when `text` is not UTF-8.
std::optional<std::string> json_string(std::string_view text) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                    rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
      writer(buffer);
  if (!writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()))) {
    return std::nullopt;
  }
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

std::optional<CurrentInstall> decode_current_install(std::string_view bytes) {
  auto record = strict::read_record<CurrentInstall>(bytes, wire::kCurrentInstall);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<std::string, InstallError> encode_current_install(const CurrentInstall& record) {
  const auto version = json_string(record.version);
  if (!version) {
    return std::unexpected(InstallError::record_json("version contains invalid UTF-8 characters"));
  }
  const auto path = json_string(record.install_path);
  if (!path) {
    return std::unexpected(InstallError::record_json("path contains invalid UTF-8 characters"));
  }
  // The two-space pretty form, members in this order, no line break at the end.
  return "{\n  \"version\": " + *version + ",\n  \"install_path\": " + *path + "\n}";
}

std::optional<CurrentInstall> read_current_install(const std::filesystem::path& data_dir) {
  // Only a regular file of a record's size is read: a FIFO, a device or a
  // huge file in its place reads as no record, like any unreadable one.
  const auto bytes = platform::read_small_file(data_dir / kRecordName);
  if (!bytes) return std::nullopt;
  return decode_current_install(*bytes);
}

std::expected<void, InstallError> write_current_install(const std::filesystem::path& data_dir,
                                                        const CurrentInstall& record) {
  const auto encoded = encode_current_install(record);
  if (!encoded) return std::unexpected(encoded.error());
  // The single switch between versions: readers see the old record or the
  // new one, whole, never a mixture and never none. A failed write leaves its
  // temporary file behind, and the next write overwrites it.
  const platform::ReplaceOptions options{.temporary = data_dir / kNextRecordName};
  if (auto replaced = platform::replace_file(data_dir / kRecordName, *encoded, options); !replaced)
    return std::unexpected(InstallError::io(replaced.error().text));
  return {};
}

std::filesystem::path versions_dir(const std::filesystem::path& data_dir) {
  return data_dir / "versions";
}

std::filesystem::path version_dir(const std::filesystem::path& data_dir, std::string_view tag) {
  return versions_dir(data_dir) / tag;
}

std::filesystem::path download_dir(const std::filesystem::path& data_dir) {
  return data_dir / "tmp";
}

}  // namespace talvor::install
