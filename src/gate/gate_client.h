#pragma once

#include "build_info.h"
#include "gate/gate_error.h"
#include "gate/records.h"
#include "http/client.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace talvor::gate {

// Built-in gate origin; a CMake option (TALVOR_DEFAULT_GATE_URL) overrides it.
inline constexpr std::string_view DEFAULT_GATE_URL = build_info::default_gate_url;

// Every gate exchange is one attempt bounded by this overall limit.
inline constexpr std::chrono::seconds GATE_REQUEST_LIMIT{15};

// `base` is the gate's base URL; the endpoints follow it.
asio::awaitable<std::expected<Manifest, GateError>> fetch_manifest(std::string base,
                                                                   http::Client& client);

asio::awaitable<std::expected<DownloadGrant, GateError>> request_download(std::string base,
                                                                          std::string key,
                                                                          std::string platform,
                                                                          http::Client& client);

}  // namespace talvor::gate
