/*
 * Gathers the accepted invite keys from the options and the keys file into one set, so duplicates
 * collapse and the caller can test membership directly.
 */
#include "keys.h"

#include "file_digest.h"

#include <cerrno>
#include <fstream>
#include <string_view>

namespace talvor::gate_server {
namespace {

// Stripping '\r' as well lets files with CRLF line ends work.
std::string trim_ascii(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::optional<std::set<std::string>> load_keys(const Options& options, std::string& error) {
  std::set<std::string> keys(options.keys.begin(), options.keys.end());
  if (options.keys_file) {
    std::ifstream in(*options.keys_file, std::ios::binary);
    if (!in) {
      error = "cannot read the keys file " + options.keys_file->string() + ": " + os_error(errno);
      return std::nullopt;
    }
    std::string line;
    while (std::getline(in, line)) {
      std::string key = trim_ascii(line);
      // Tested after trimming, so an indented "  # note" is skipped too.
      if (key.empty() || key.starts_with('#')) continue;
      keys.insert(key);
    }
    // The loop ends the same way at the end of the file and on a read error; only bad() tells them
    // apart, and a partly read list is not returned.
    if (in.bad()) {
      error = "cannot read the keys file " + options.keys_file->string();
      return std::nullopt;
    }
  }
  return keys;
}

}  // namespace talvor::gate_server
