#include "gate/version_tag.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace talvor::gate {
namespace {

using namespace std::string_view_literals;

struct Order {
  std::string_view a;
  std::string_view b;
  bool a_newer;
};

// The tags a build may carry, in the order the development gate server gives
// them too: its tests read the same table.
TEST(IsNewer, OrdersBuildTagsAsTheDevelopmentGateDoes) {
  std::ifstream in(std::filesystem::path(TALVOR_TESTDATA_DIR) / "version_order_cases.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  rapidjson::Document table;
  table.Parse(text.data(), text.size());
  ASSERT_TRUE(table.IsObject() && table.HasMember("cases") && !table["cases"].Empty());
  for (const auto& row : table["cases"].GetArray()) {
    const std::string_view a = row["a"].GetString();
    const std::string_view b = row["b"].GetString();
    const std::string_view order = row["order"].GetString();
    SCOPED_TRACE(testing::Message() << "a=\"" << a << "\" b=\"" << b << "\" " << order);
    ASSERT_TRUE(order == "newer" || order == "older" || order == "same");
    EXPECT_TRUE(check_version_tag(a).has_value());
    EXPECT_TRUE(check_version_tag(b).has_value());
    EXPECT_EQ(is_newer(a, b), order == "newer");
    EXPECT_EQ(is_newer(b, a), order == "older");
  }
}

// Tags no build carries, which the launcher still orders: is_newer(a, b) and,
// where a is newer, that b is not newer than a.
TEST(IsNewer, OrdersOtherTagsComponentByComponent) {
  const std::vector<Order> table = {
      {"1.2-beta", "1.1", false},
      {"V2.0", "1.0", false},
      {"", "0", false},
      {"0", "", false},
      // Leading v: any number is ignored.
      {"vvv3", "3", false},
      {"3", "vvv3", false},
      {"vvv4", "3", true},
      {".1", "0.1", false},
      // A single plus sign is accepted, two or a lone one are not.
      {"1.+5", "1.5", false},
      {"1.5", "1.+5", false},
      {"1.+5", "1.4", true},
      {"1.++5", "1.0", false},
      {"1.+", "1.0", false},
      {"1.-5", "1.0", false},
      // Anything else in a piece makes it 0, including white space and non-ASCII.
      {" 2", "1", false},
      {"2 ", "1", false},
      {"1.2\xC3\xA9", "1.0", false},
      {"1.\xD9\xA3", "1.0", false},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {"x", "", false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << "a=\"" << row.a << "\" b=\"" << row.b << "\"");
    EXPECT_EQ(is_newer(row.a, row.b), row.a_newer);
    if (row.a_newer) {
      EXPECT_FALSE(is_newer(row.b, row.a));
    }
  }
}

TEST(IsNewer, NeverCallsATagNewerThanItself) {
  for (std::string_view tag : {""sv, "v"sv, "1.2.3"sv, "..."sv, "abc"sv, "v1.+2"sv, "\0"sv}) {
    EXPECT_FALSE(is_newer(tag, tag)) << tag;
  }
}

TEST(CheckVersionTag, AcceptsOnlyAnOptionalVThenADigitThenDigitsAndDots) {
  for (std::string_view tag : {"1"sv, "v1"sv, "0.1.0"sv, "v10.20.30"sv, "1."sv, "1..2"sv, "v0"sv,
                               "99999999999999999999999999.1"sv}) {
    EXPECT_TRUE(check_version_tag(tag).has_value()) << tag;
  }
  for (std::string_view tag : {""sv, "v"sv, "vv1"sv, "V1"sv, "v.1"sv, ".1"sv, "1a"sv, "1.2-beta"sv,
                               " 1"sv, "1 "sv, "1.+5"sv, "1\n"sv, "1\0"sv, "\xD9\xA3"sv}) {
    EXPECT_FALSE(check_version_tag(tag).has_value()) << tag;
  }
}

TEST(CheckVersionTag, QuotesTheWholeTagInTheMessage) {
  struct Case {
    std::string_view tag;
    std::string_view quoted;
  };
  const std::vector<Case> table = {
      {"1.2-beta", R"("1.2-beta")"},
      {"vv1", R"("vv1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"1\t2\r3\n4\0"sv, R"("1\t2\r3\n4\0")"},
      {" 1 ", R"(" 1 ")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                   // NEXT LINE, a C1 control
      {"1.\xC3\xA9", "\"1.\xC3\xA9\""},              // printable non-ASCII stays as it is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"\xC2\xA0", R"("\u{a0}")"},                   // NO-BREAK SPACE
      {"\xE2\x80\x8B", R"("\u{200b}")"},             // ZERO WIDTH SPACE (format)
      {"\xE2\x80\xA8", R"("\u{2028}")"},             // LINE SEPARATOR
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute accent
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use
      {"\xCD\xB8", R"("\u{378}")"},                  // unassigned
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},       // noncharacter
      // Bytes that are not UTF-8 show as the replacement character, one per
      // maximal ill-formed run.
      {"1\xFF", "\"1\xEF\xBF\xBD\""},
      {"\xE2\x80", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& row : table) {
    auto result = check_version_tag(row.tag);
    ASSERT_FALSE(result.has_value()) << row.quoted;
    EXPECT_EQ(result.error().quoted_tag, row.quoted);
    EXPECT_EQ(result.error().text(), "version tag " + std::string(row.quoted) +
                                         " is not a valid version (expected v?[0-9][0-9.]*)");
  }
}

}  // namespace
}  // namespace talvor::gate
