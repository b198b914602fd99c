#pragma once

// How the curl engine reads a response head, line by line as libcurl hands
// it over: what each line is, when a head is the final one, and the body
// length it declares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvor::http {

struct HeadLine {
  enum class Kind {
    Status,  // "HTTP/…": a head starts (an interim or redirect one, or the final one)
    End,     // the empty line that ends a head
    Field,   // "name: value"
    Other,   // no colon: ignored
  };
  Kind kind = Kind::Other;
  // Status: the code after the first space, 0 when none can be read.
  std::uint16_t status = 0;
  // Field: name and value without the blanks around them.
  std::string name;
  std::string value;
};

// One header line, its line break (CR LF or LF) included or not.
HeadLine parse_head_line(std::string_view line);

// Whether a head that just ended is the response's own: not an interim
// answer (1xx), nor a redirect with a Location that libcurl is about to
// follow.
bool is_final_head(std::uint16_t status, bool has_location);

// The body length the head's fields declare: the first Content-Length that is
// a plain decimal number, none when there is no such field or the body is
// sent with a Transfer-Encoding.
std::optional<std::uint64_t> declared_body_length(
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace talvor::http
