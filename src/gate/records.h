#pragma once

#include "gate/gate_error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace talvor::gate {

struct ManifestFile {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

struct ManifestFiles {
  ManifestFile win64;
  ManifestFile mac;
};

struct Manifest {
  std::string version;
  std::string server;
  std::string min_launcher_version;  // JSON key "minLauncherVersion"
  std::string changelog;
  ManifestFiles files;
};

struct DownloadGrant {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::string version;
};

// Strict readers for the gate's answers. A body that breaks the reading rules
// fails with GateError::schema_mismatch("<description> at line L column C").
std::expected<Manifest, GateError> parse_manifest(std::string_view body);
std::expected<DownloadGrant, GateError> parse_download_grant(std::string_view body);

// The compact download request body: {"key":"…","platform":"…"}.
std::string download_request_body(std::string_view key, std::string_view platform);

}  // namespace talvor::gate
