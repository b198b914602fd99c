#pragma once

#include "options.h"

#include <optional>
#include <set>
#include <string>

namespace talvor::gate_server {

// The invite keys of --key and of the --keys file, read again on every call;
// none, with the reason in `error`, when the file cannot be read.
std::optional<std::set<std::string>> load_keys(const Options& options, std::string& error);

}  // namespace talvor::gate_server
