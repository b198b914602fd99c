/*
 * Pins down the rules for reading a response head, with one table for each of three pure
 * functions. The first sorts a single line into status, field, end or other; the second decides
 * from status and Location whether a head is the last one; the third takes the body length from
 * the fields. No network or shared state is involved, so a new rule needs only a new row.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

namespace talvor::http {
namespace {

using Kind = HeadLine::Kind;

TEST(ResponseHead, EachLineIsReadAsWhatItIs) {
  struct Case {
    const char* line;
    Kind kind;
    std::uint16_t status;
    const char* name;
    const char* value;
  };
  // Status 0 stands for no status, and name and value stay empty unless the line is a field. A
  // line end may be CR LF or a bare LF, and a wholly empty string also ends the head.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::Status, 200, "", ""},
      {"HTTP/2 404\r\n", Kind::Status, 404, "", ""},
      {"HTTP/1.1 100 Continue\n", Kind::Status, 100, "", ""},
      // No code to read: the head still starts, with no status.
      {"HTTP/1.1\r\n", Kind::Status, 0, "", ""},
      {"HTTP/1.1 abc\r\n", Kind::Status, 0, "", ""},
      {"\r\n", Kind::End, 0, "", ""},
      {"\n", Kind::End, 0, "", ""},
      {"", Kind::End, 0, "", ""},
      {"Content-Type: text/plain\r\n", Kind::Field, 0, "Content-Type", "text/plain"},
      // Blanks around name and value go; those inside stay.
      {"  X-Name \t:\t a b  \r\n", Kind::Field, 0, "X-Name", "a b"},
      {"Empty:\r\n", Kind::Field, 0, "Empty", ""},
      // Only the first colon separates.
      {"Location: http://host:8080/x\r\n", Kind::Field, 0, "Location", "http://host:8080/x"},
      {"no colon here\r\n", Kind::Other, 0, "", ""},
      // A field named like a status line is not one.
      {"http/1.1 200 OK\r\n", Kind::Other, 0, "", ""},
  };
  for (const Case& c : cases) {
    const HeadLine line = parse_head_line(c.line);
    EXPECT_EQ(line.kind, c.kind) << c.line;
    EXPECT_EQ(line.status, c.status) << c.line;
    EXPECT_EQ(line.name, c.name) << c.line;
    EXPECT_EQ(line.value, c.value) << c.line;
  }
}

TEST(ResponseHead, InterimAnswersAndFollowedRedirectsAreNotFinal) {
  struct Case {
    std::uint16_t status;
    bool has_location;
    bool final;
  };
  // A 1xx head is never final, even with a Location, as for 103. A 3xx is passed over only when it
  // has a Location to follow, so 301 without one is final. Location has no effect on 200 or 404,
  // and the unreadable status 0 counts as final.
  const Case cases[] = {
      {100, false, false}, {103, true, false}, {199, false, false}, {200, false, true},
      {200, true, true},   {204, false, true}, {301, true, false},  {302, true, false},
      {399, true, false},  {301, false, true}, {304, false, true},  {404, true, true},
      {500, false, true},  {0, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_final_head(c.status, c.has_location), c.final)
        << c.status << (c.has_location ? " with" : " without") << " Location";
  }
}

TEST(ResponseHead, BodyLengthIsTheFirstPlainContentLengthUnlessEncoded) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Fields fields;
    // No value means the length is unknown, which differs from a declared length of 0.
    std::optional<std::uint64_t> length;
  };
  // Field names match in any case. The largest 64-bit value is accepted, and one more gives no
  // length instead of wrapping to 0. Transfer-Encoding cancels the length whatever its value and
  // whether it comes before or after.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Content-Length", "42"}}, 42},
      {{{"content-LENGTH", "0"}}, 0},
      {{{"Content-Length", "18446744073709551615"}}, 18446744073709551615ull},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
      {{{"Content-Length", "12x"}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      // The first readable one counts.
      {{{"Content-Length", "5"}, {"Content-Length", "7"}}, 5},
      {{{"Content-Length", "bad"}, {"Content-Length", "7"}}, 7},
      {{{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {{{"transfer-encoding", "gzip"}, {"Content-Length", "5"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Joins the fields into one string so that a failure names its row.
    for (const auto& [name, value] : c.fields) shown += name + ": " + value + "; ";
    EXPECT_EQ(declared_body_length(c.fields), c.length) << shown;
  }
}

}  // namespace
}  // namespace talvor::http
