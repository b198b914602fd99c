#include "install/current_install.h"

#include "install/durable.h"
#include "text/strict_reader.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace talvor::install {
namespace {

namespace strict = text::strict;

constexpr std::string_view kRecordName = "current.json";
constexpr std::string_view kNextRecordName = "current.json.tmp";

constexpr strict::Field kCurrentInstallFields[] = {
    strict::field<&CurrentInstall::version>("version"),
    strict::field<&CurrentInstall::install_path>("install_path"),
};
constexpr strict::RecordSchema kCurrentInstall{"struct CurrentInstall", kCurrentInstallFields};

std::string os_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  File file(open_file(path, "rb"));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    bytes.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

// Creates or truncates `path` and writes `bytes` as its whole content.
std::expected<void, InstallError> write_whole_file(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  std::FILE* file = open_file(path, "wb");
  if (!file) return std::unexpected(InstallError::io(os_text(errno)));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    const int error = errno;
    std::fclose(file);
    return std::unexpected(InstallError::io(os_text(error)));
  }
  // On stable storage before the rename makes it the record: otherwise a power
  // cut could leave current.json renamed but empty.
  if (auto flushed = flush_to_disk(file)) {
    std::fclose(file);
    return std::unexpected(InstallError::io(flushed.message()));
  }
  if (std::fclose(file) != 0) return std::unexpected(InstallError::io(os_text(errno)));
  return {};
}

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
  auto record = strict::read_record<CurrentInstall>(bytes, kCurrentInstall);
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
  const auto bytes = read_whole_file(data_dir / kRecordName);
  if (!bytes) return std::nullopt;
  return decode_current_install(*bytes);
}

std::expected<void, InstallError> write_current_install(const std::filesystem::path& data_dir,
                                                        const CurrentInstall& record) {
  const auto encoded = encode_current_install(record);
  if (!encoded) return std::unexpected(encoded.error());
  const auto next = data_dir / kNextRecordName;
  if (auto written = write_whole_file(next, *encoded); !written) return written;
  // The single switch between versions: readers see the old record or the
  // new one, whole, never a mixture and never none.
  if (auto replaced = replace_file(next, data_dir / kRecordName))
    return std::unexpected(InstallError::io(replaced.message()));
  // The rename itself, so the switch survives a power cut too.
  if (auto synced = sync_directory(data_dir))
    return std::unexpected(InstallError::io(synced.message()));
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
