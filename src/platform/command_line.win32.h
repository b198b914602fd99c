#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvor::platform {

// `argument` quoted so that CommandLineToArgvW and the C runtime's own
// argument parser give it back unchanged: left bare when it is not empty and
// holds no space, tab, line break or quotation mark; otherwise in quotation
// marks, every backslash run before a quotation mark (or before the closing
// one) doubled and every quotation mark escaped.
std::wstring quote_argument(std::wstring_view argument);

// The command line for CreateProcessW: `program` then `arguments`, each
// quoted and separated by one space. The program name cannot hold a
// quotation mark on Windows; it is put in quotation marks as it is, since
// argv[0] is read up to the next quotation mark without escapes.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& arguments);

}  // namespace talvor::platform
