#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The version order the gate announces its newest build by. Written here
// again rather than taken from the launcher: this server is what the tests
// check the launcher against, so it shares none of the launcher's code. The
// two orders are held together by tests/data/version_order_cases.json, which
// the launcher's tests and this server's tests both read.
namespace talvor::gate_server {

// A build's version as it appears in its file name: an optional v, a digit,
// then digits and dots.
bool is_version_tag(std::string_view tag);

// Leading v's dropped, split at dots, an empty or oversized piece counts as
// 0; compared as sequences, a longer sequence with an equal prefix is newer.
std::vector<std::uint64_t> version_components(std::string_view tag);

}  // namespace talvor::gate_server
