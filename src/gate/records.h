#pragma once

#include "gate/gate_error.h"
#include "gate/wire_records.h"  // Manifest, DownloadGrant

#include <expected>
#include <string>
#include <string_view>

namespace talvor::gate {

// Strict readers for the gate's answers. A body that breaks the reading rules
// fails with GateError::schema_mismatch("<description> at line L column C").
std::expected<Manifest, GateError> parse_manifest(std::string_view body);
std::expected<DownloadGrant, GateError> parse_download_grant(std::string_view body);

// The compact download request body: {"key":"…","platform":"…"}.
std::string download_request_body(std::string_view key, std::string_view platform);

}  // namespace talvor::gate
