/*
 * Checks how read_record fills the optional members of a struct from a JSON object, and the exact
 * error text when it refuses. Each test passes the bodies of its table to read_record<Outer> with
 * the kOuter schema, whose inner field leads on to kInner. One table holds bodies that must be
 * read, the other bodies that must fail.
 */
#include "text/strict_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvor::text::strict {
namespace {

struct Inner {
  std::string name;
};

// Only id is required; the optional members cover a string, a number and a nested record.
struct Outer {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::uint64_t> count;
  std::optional<Inner> inner;
};

constexpr Field kInnerFields[] = {field<&Inner::name>("name")};
// The name given here is the one errors use, as in `expected struct Inner`. kInner comes before
// kOuterFields because the inner field takes its address.
constexpr RecordSchema kInner{"struct Inner", kInnerFields};

constexpr Field kOuterFields[] = {
    field<&Outer::id>("id"),
    field<&Outer::note>("note"),
    field<&Outer::count>("count"),
    field<&Outer::inner>("inner", &kInner),
};
constexpr RecordSchema kOuter{"struct Outer", kOuterFields};

struct ReadCase {
  std::string_view body;
  std::optional<std::string> note;
  std::optional<std::uint64_t> count;
  std::optional<std::string> inner_name;  // none: no inner record
};

TEST(StrictReaderOptional, MissingOrNullLeavesTheMemberEmpty) {
  // An empty string and a zero are values and must not read as none. 18446744073709551615 is 2^64
  // - 1, the largest u64. The body with `note` before `id` shows that the order of keys is free.
  const ReadCase cases[] = {
      {R"({"id":"a"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"a","note":null,"count":null,"inner":null})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"id":"a","note":"n","count":7,"inner":{"name":"x"}})", "n", 7, "x"},
      {R"({"note":"","id":"a","count":0})", "", 0, std::nullopt},
      {R"({"id":"a","count":18446744073709551615,"inner":{"name":""}})", std::nullopt,
       18446744073709551615ull, ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.body);
    const auto read = read_record<Outer>(c.body, kOuter);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->id, "a");
    EXPECT_EQ(read->note, c.note);
    EXPECT_EQ(read->count, c.count);
    // A mismatch ends the test here, since the comparison below dereferences c.inner_name.
    ASSERT_EQ(read->inner.has_value(), c.inner_name.has_value());
    if (read->inner) {
      EXPECT_EQ(read->inner->name, *c.inner_name);
    }
  }
}

// An optional member is refused as a required one is when its value is of
// another type, and its own required members are still required.
TEST(StrictReaderOptional, RefusesWhatARequiredMemberRefuses) {
  // The column counts from 1. For a scalar it is the last character, so the `5` of the first body
  // is at 18; for the sequence it is the opening bracket, 19; for a missing field the closing
  // brace; for a duplicate the end of the second key, 28.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"a","note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"id":"a","count":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 21"},
      {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"id":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {R"({"id":"a","note":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 22"},
      {R"({"id":"a","inner":[]})",
       "invalid type: sequence, expected struct Inner at line 1 column 19"},
      {R"({"id":"a","inner":{}})", "missing field `name` at line 1 column 20"},
      {R"({"id":"a","inner":{"name":null}})",
       "invalid type: null, expected a string at line 1 column 30"},
      {R"({"id":"a","note":null,"note":"n"})", "duplicate field `note` at line 1 column 28"},
      {R"({"note":"n"})", "missing field `id` at line 1 column 12"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const auto read = read_record<Outer>(body, kOuter);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), expected);
  }
}

}  // namespace
}  // namespace talvor::text::strict
