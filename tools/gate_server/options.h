/*
 * Holds the parsed command line that the server's parts read; an empty optional means that the
 * flag was not given.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvor::gate_server {

struct Options {
  std::filesystem::path builds_dir;
  // Either this or keys_file is filled once parse_options returns, and load_keys merges both.
  std::vector<std::string> keys;
  std::optional<std::filesystem::path> keys_file;
  std::string server = "127.0.0.1:7777";
  std::string min_launcher = "0.1.0";
  std::optional<std::string> changelog;
  // 0 lets the system choose a free port.
  int port = 0;
  std::string host = "127.0.0.1";
  std::optional<std::string> public_url;
  bool quiet = false;
  std::optional<int> manifest_status;
  std::optional<int> download_status;
  std::optional<std::string> manifest_version;
  std::optional<std::string> grant_version;
  bool wrong_digest = false;
  int download_delay_ms = 0;
  int piece_delay_ms = 0;
  bool no_content_length = false;
  // Zero is a real value here: it cuts the body before its first byte.
  std::optional<std::uint64_t> cut_archive_at;
};

// Reads the command line; --help and a usage error end the process (0 and 2).
Options parse_options(int argc, char** argv);

}  // namespace talvor::gate_server
