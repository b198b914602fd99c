#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace talvor::app {

// The text a command ends with when `fault` escapes it: memory that ran out
// ends the command with "out of memory", never the process; any other fault
// says its own text, or `otherwise` when it has none.
std::string fault_text(const std::exception& fault, std::string_view otherwise = "internal error");

}  // namespace talvor::app
