/*
 * Pins how the manifest and the download grant are read from JSON, and how the body of a download
 * request is written. Good bodies are checked member by member. Bad ones go through
 * expect_refusals, which compares the full error text including line and column. Many manifest
 * tests edit a copy of kManifest at a place found by its text, so its line layout and spacing are
 * part of the expected positions. The last parsing tests add extreme nesting and a directory of
 * JSON samples.
 */
#include "gate/records.h"
#include "support/wire_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace talvor::gate {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Opens the error text for a schema mismatch; schema_text puts it before the problem, so the
// tables hold only the part that differs.
constexpr std::string_view kSchemaPrefix = "manifest does not match the canonical schema: ";

const std::string kManifest = R"({
  "version": "1.4.2",
  "server": "play.example.test:7777",
  "minLauncherVersion": "0.1.0",
  "changelog": "Line one\nLine \"two\" \u00e9\ud83d\ude00",
  "files": {
    "win64": {"path": "builds/Talvor-1.4.2.zip", "sha256": "ab12", "size": 18446744073709551615},
    "mac": {"sha256": "cd34", "size": 0, "path": "builds/Talvor-1.4.2-mac.zip"}
  }
})";

// The size is pasted in unquoted and unchecked, so callers can pass any token, including ones that
// are not JSON.
std::string grant_with_size(std::string_view size) {
  return R"({"url":"u","sha256":"h","size":)" + std::string(size) + R"(,"version":"1"})";
}

std::string schema_text(std::string_view problem) {
  return std::string(kSchemaPrefix) + std::string(problem);
}

// Binary mode keeps the sample bytes unchanged. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ParseManifest, ReadsEveryMemberIncludingEscapesAndBothFiles) {
  auto manifest = parse_manifest(kManifest);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(manifest->version, "1.4.2");
  EXPECT_EQ(manifest->server, "play.example.test:7777");
  EXPECT_EQ(manifest->min_launcher_version, "0.1.0");
  EXPECT_EQ(manifest->changelog, "Line one\nLine \"two\" \xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(manifest->files.win64.path, "builds/Talvor-1.4.2.zip");
  EXPECT_EQ(manifest->files.win64.sha256, "ab12");
  // Exact equality shows that the number does not pass through a double, which would round it to
  // 2^64.
  EXPECT_EQ(manifest->files.win64.size, 18446744073709551615u);
  EXPECT_EQ(manifest->files.mac.path, "builds/Talvor-1.4.2-mac.zip");
  EXPECT_EQ(manifest->files.mac.sha256, "cd34");
  EXPECT_EQ(manifest->files.mac.size, 0u);
}

// The member of `record` under `key`; it must have the type Value.
template <class Value, class Record>
const Value* member_at(const Record& record, std::string_view key) {
  // Stays null when no member has both this key and this type. Otherwise it points into the
  // record, so it must not outlive it.
  const Value* found = nullptr;
  visit_fields(record, [&](std::string_view member_key, const auto& value) {
    // The lambda is instantiated for each member type; without this compile-time test, taking the
    // address of a member of another type would not compile.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Value>) {
      if (member_key == key) found = &value;
    }
  });
  return found;
}

// Every member of the manifest as declared: a required one refused when it is
// missing or null, an optional one read when given and left empty when it is
// missing or null. A member added to the manifest is checked here as well.
TEST(ParseManifest, TakesEachMemberMissingOrNullAsDeclared) {
  auto sample = parse_manifest(kManifest);
  ASSERT_TRUE(sample.has_value()) << sample.error().text();
  // Gives the optional members a value, so that they appear in the body and can be told apart from
  // missing ones. An optional of a type other than the two below stays empty until a line for it
  // is added here.
  visit_fields(*sample, [](std::string_view, auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    if constexpr (test::is_optional_v<Value>) {
      using Inner = typename Value::value_type;
      if constexpr (std::is_same_v<Inner, std::string>) value = "given \"text\"";
      if constexpr (std::is_same_v<Inner, std::uint64_t>) value = 7u;
    }
  });
  std::vector<std::string> keys;
  // The keys come from the record itself rather than from a list kept here, which is how a new
  // member joins the test.
  visit_fields(*sample, [&keys](std::string_view key, const auto&) { keys.emplace_back(key); });
  ASSERT_EQ(keys.front(), "version");

  // The body with nothing left out serves as the reference: optional members must come back with
  // the values set above.
  const auto given = parse_manifest(test::wire_json(*sample));
  ASSERT_TRUE(given.has_value()) << given.error().text();
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    for (const test::MemberForm form : {test::MemberForm::Missing, test::MemberForm::Null}) {
      // Writes the whole sample again with just this one member left out or set to null.
      const std::string body = test::wire_json(*sample, key, form);
      const auto read = parse_manifest(body);
      // The key is known only at run time and the member's type only at compile time. Visiting all
      // members and leaving at once for the others brings the two together. A failed ASSERT below
      // leaves only this lambda, so the remaining forms and keys are still checked.
      visit_fields(*sample, [&](std::string_view member_key, const auto& value) {
        if (member_key != key) return;
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (test::is_optional_v<Value>) {
          ASSERT_TRUE(read.has_value()) << body << ": " << read.error().text();
          // The pointer can be used unchecked because the key and Value both come from visiting
          // the same kind of record.
          EXPECT_FALSE(member_at<Value>(*read, key)->has_value()) << body;
          EXPECT_EQ(*member_at<Value>(*given, key), value);
        } else {
          ASSERT_FALSE(read.has_value()) << body;
          const std::string expected = form == test::MemberForm::Missing
                                           ? "missing field `" + key + "`"
                                           : "invalid type: null";
          // Only the start is compared: the expected type named after "null" and the position
          // differ from member to member.
          EXPECT_TRUE(read.error().text().starts_with(schema_text(expected)))
              << read.error().text();
        }
      });
    }
  }
}

TEST(ParseManifest, SkipsUnknownMembersWhateverTheirValue) {
  const std::vector<std::string> extras = {
      R"("future": "x")",
      R"("future": null)",
      R"("future": -1.5e300)",
      R"("future": [1, "two", {"three": [true, false, null]}, []])",
      R"("future": {"version": 5, "files": [], "size": "big"})",
      R"("Version": 5)",  // keys match exactly, case included
      R"("\u0000": {})",
      // Values the parser cannot hold are no reason to refuse the answer.
      R"("future": 1e400)",
      R"("future": -1E+999)",
      R"("future": 0e400)",
      R"("future": )" + std::string(400, '7'),
      R"("future": "\uD800")",
      R"("future": "a\uDC00\uD800\uD800\uDC00b")",
      R"("future": ["\uDBFF", {"\uDFFF": [1e400, "x\uD800"]}])",
      // Inside a skipped value nothing is checked for repeats.
      R"("future": {"k": 1, "k": 2})",
  };
  for (const auto& extra : extras) {
    SCOPED_TRACE(extra);
    std::string body = kManifest;
    // Index 1 is just after the opening brace, so the unknown member comes first and the known
    // ones must still be read correctly after it.
    body.insert(1, extra + ",");
    auto manifest = parse_manifest(body);
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
    EXPECT_EQ(manifest->version, "1.4.2");
    EXPECT_EQ(manifest->changelog, "Line one\nLine \"two\" \xC3\xA9\xF0\x9F\x98\x80");
  }
  // Inside a nested record too, and at its end.
  std::string body = kManifest;
  // The 9 is the length of the text searched for. The win64 size starts with 1, so the match is
  // the one in the mac entry.
  body.replace(body.find(R"("size": 0)"), 9, R"("size": 0, "mtime": {"a": [1]})");
  EXPECT_TRUE(parse_manifest(body).has_value());
}

TEST(ParseManifest, AcceptsEscapedKeysAndSurroundingWhiteSpace) {
  std::string body = kManifest;
  body.replace(body.find(R"("server")"), 8, R"("\u0073erver")");
  // These are the four characters JSON allows as white space, in front of and behind the object.
  body = " \t\r\n" + body + "\n\r\t ";
  auto manifest = parse_manifest(body);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(manifest->server, "play.example.test:7777");
}

TEST(ParseDownloadGrant, ReadsEveryMember) {
  auto grant = parse_download_grant(
      R"({"version":"v2.0.1","size":123,"sha256":"00ff","url":"https://cdn.test/a b.zip","x":[]})");
  ASSERT_TRUE(grant.has_value()) << grant.error().text();
  EXPECT_EQ(grant->url, "https://cdn.test/a b.zip");
  EXPECT_EQ(grant->sha256, "00ff");
  EXPECT_EQ(grant->size, 123u);
  EXPECT_EQ(grant->version, "v2.0.1");
  // A version that is no valid tag is still a well-formed grant.
  EXPECT_TRUE(parse_download_grant(R"({"url":"u","sha256":"h","size":1,"version":"beta"})"));
  // Minus zero is the integer zero with a sign, not a negative number.
  auto zero = parse_download_grant(grant_with_size("-0"));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->size, 0u);
}

// A body that must be refused and the text expected for it, without the common prefix.
struct Refusal {
  std::string body;
  std::string problem;  // the reader's description with its position
};

// Runs the table through one of the two parsers and requires the complete text to match, position
// included.
void expect_refusals(const std::vector<Refusal>& table, bool as_manifest) {
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << "body: " << row.body);
    // The two parsers return different result types; the lambda reduces both to a GateError. An
    // accepted body becomes a default GateError, because calling error() on a successful result is
    // not allowed.
    const auto error = [&] {
      if (as_manifest) {
        auto result = parse_manifest(row.body);
        return result ? GateError{} : result.error();
      }
      auto result = parse_download_grant(row.body);
      return result ? GateError{} : result.error();
    }();
    EXPECT_EQ(error.kind, GateError::Kind::SchemaMismatch);
    EXPECT_EQ(error.text(), schema_text(row.problem));
  }
}

// The size member starts at column 32 of the one-line grant.
TEST(ParseDownloadGrant, RefusesSizesThatAreNoUnsigned64BitInteger) {
  // Type errors carry the column of the value's last character: "1.0" covers columns 32 to 34.
  // Malformed numbers point at the character that broke them, so "01" gives 33 and "1." gives 34,
  // where the comma follows. Out-of-range numbers point at their first character, 32. The value
  // 2^64 no longer fits and is described as a floating point number, in the shortest digits that
  // identify it. Too large a number is out of range, while 1e-400 merely becomes 0.0 and is
  // refused for its type.
  expect_refusals(
      {
          {grant_with_size(R"("1")"),
           R"(invalid type: string "1", expected u64 at line 1 column 34)"},
          {grant_with_size("1.0"),
           "invalid type: floating point `1.0`, expected u64 at line 1 column 34"},
          {grant_with_size("1.5"),
           "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
          {grant_with_size("1e2"),
           "invalid type: floating point `100.0`, expected u64 at line 1 column 34"},
          {grant_with_size("1E+21"),
           "invalid type: floating point `1000000000000000000000.0`, expected u64 at line 1 column "
           "36"},
          {grant_with_size("25e-3"),
           "invalid type: floating point `0.025`, expected u64 at line 1 column 36"},
          {grant_with_size("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 33"},
          {grant_with_size("-9223372036854775808"),
           "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 51"},
          {grant_with_size("18446744073709551616"),
           "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column "
           "51"},
          {grant_with_size("null"), "invalid type: null, expected u64 at line 1 column 35"},
          {grant_with_size("true"),
           "invalid type: boolean `true`, expected u64 at line 1 column 35"},
          {grant_with_size("{}"), "invalid type: map, expected u64 at line 1 column 32"},
          {grant_with_size("[5]"), "invalid type: sequence, expected u64 at line 1 column 32"},
          {grant_with_size("01"), "invalid number at line 1 column 33"},
          {grant_with_size("-"), "invalid number at line 1 column 33"},
          {grant_with_size("1."), "invalid number at line 1 column 34"},
          {grant_with_size("1e"), "invalid number at line 1 column 34"},
          {grant_with_size("-00"), "invalid number at line 1 column 34"},
          {grant_with_size("1e400"), "number out of range at line 1 column 32"},
          {grant_with_size("0e400"), "number out of range at line 1 column 32"},
          {grant_with_size(std::string(400, '7')), "number out of range at line 1 column 32"},
          {grant_with_size("1" + std::string(29, '0') + "e300"),
           "number out of range at line 1 column 32"},
          {grant_with_size("0.1"),
           "invalid type: floating point `0.1`, expected u64 at line 1 column 34"},
          {grant_with_size("1e-400"),
           "invalid type: floating point `0.0`, expected u64 at line 1 column 37"},
          {grant_with_size("-1e-400"),
           "invalid type: floating point `-0.0`, expected u64 at line 1 column 38"},
          {grant_with_size("123456789012345678901234567890"),
           "invalid type: floating point `123456789012345680000000000000.0`, expected u64 at line "
           "1 column 61"},
      },
      false);
}

TEST(ParseDownloadGrant, RefusesMistypedMissingAndRepeatedMembers) {
  // Reading stops at the first problem: {"url":null} lacks three other members, yet only the type
  // is reported. "URL" is an unknown key, so url counts as missing. Numbers are shown by value,
  // not as written, so 2.50 appears as 2.5.
  expect_refusals(
      {
          // Type errors point at the last character of the value, or at the
          // opening bracket of an object or array.
          {R"({"url":null})", "invalid type: null, expected a string at line 1 column 11"},
          {R"({"url":5})", "invalid type: integer `5`, expected a string at line 1 column 8"},
          {R"({"url":-5})", "invalid type: integer `-5`, expected a string at line 1 column 9"},
          {R"({"url":2.50})",
           "invalid type: floating point `2.5`, expected a string at line 1 column 11"},
          {R"({"url":true})",
           "invalid type: boolean `true`, expected a string at line 1 column 11"},
          {R"({"url":false})",
           "invalid type: boolean `false`, expected a string at line 1 column 12"},
          {R"({"url":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
          {R"({"url":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
          // A missing member is named at the closing brace; the first one in
          // the record's order.
          {R"({"url":"u","sha256":"h","size":1})", "missing field `version` at line 1 column 33"},
          {"{}", "missing field `url` at line 1 column 2"},
          {R"({"URL":"u","sha256":"h","size":1,"version":"1"})",
           "missing field `url` at line 1 column 47"},
          // A repeated member is named at the end of its second key.
          {R"({"version":"1","url":"u","version":"1"})",
           "duplicate field `version` at line 1 column 34"},
          {R"({"url":"u","sha256":"h","size":1,"version":"1","size":1})",
           "duplicate field `size` at line 1 column 53"},
          // Keys the record does not know may not repeat either.
          {R"({"x":1,"url":"u","x":[2]})", "duplicate field `x` at line 1 column 20"},
          {R"({"url":"u","sha256":"h","size":1,"version":"1","files":{},"files":{}})",
           "duplicate field `files` at line 1 column 65"},
          {R"({"\u0000":1,"\u0000":2})", "duplicate field `\\0` at line 1 column 20"},
          // Half a surrogate pair in a record's own key is refused.
          {R"({"\uD800":1})", "lone leading surrogate in hex escape at line 1 column 9"},
      },
      false);
}

TEST(ParseManifest, RefusesBodiesThatAreNoManifestObject) {
  std::string no_mac = kManifest;
  const auto mac = no_mac.find(",\n    \"mac\"");
  no_mac.erase(mac, no_mac.find('}', mac) + 1 - mac);
  std::string files_text = kManifest;
  // Replaces everything from the brace of "files" to the end, so the new text has to supply the
  // outer closing brace as well. The value starts at column 12, which puts the closing quote of
  // "x" at column 14.
  files_text.replace(files_text.find("{\n    \"win64\""), std::string::npos, "\"x\"}");
  std::string files_array = kManifest;
  files_array.replace(files_array.find("{\n    \"win64\""), std::string::npos, "[{}, {}]}");
  std::string win64_size_text = kManifest;
  // 20 is the number of digits being replaced; the result is a valid number in quotes, which is
  // still refused.
  win64_size_text.replace(win64_size_text.find("18446744073709551615"), 20, "\"5\"");

  expect_refusals(
      {
          {no_mac, "missing field `mac` at line 8 column 3"},
          {files_text,
           R"(invalid type: string "x", expected struct ManifestFiles at line 6 column 14)"},
          {files_array,
           "invalid type: sequence, expected struct ManifestFiles at line 6 column 12"},
          {win64_size_text, R"(invalid type: string "5", expected u64 at line 7 column 78)"},
          {R"(["1.4.2", "s", "0.1.0", "c", {}])",
           "invalid type: sequence, expected struct Manifest at line 1 column 1"},
          {R"("1.4.2")",
           R"(invalid type: string "1.4.2", expected struct Manifest at line 1 column 7)"},
          {"42", "invalid type: integer `42`, expected struct Manifest at line 1 column 2"},
          {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
          {"", "EOF while parsing a value at line 1 column 0"},
          {"  \n", "EOF while parsing a value at line 2 column 0"},
          {"\xEF\xBB\xBF" + kManifest, "expected value at line 1 column 1"},
          {kManifest + " x", "trailing characters at line 10 column 3"},
          {kManifest + "{}", "trailing characters at line 10 column 2"},
          {kManifest + "\n\0"s, "trailing characters at line 11 column 1"},
          // A string value shown in a message is quoted with its escapes.
          {R"({"files":"a\"\u0001\u00e9"})",
           "invalid type: string \"a\\\"\\u{1}\xC3\xA9\", expected struct ManifestFiles at line 1 "
           "column 26"},
      },
      true);
}

// Column counts characters, not bytes, and lines are counted by line feeds.
TEST(ParseManifest, LocatesProblemsByLineAndCharacterColumn) {
  expect_refusals(
      {
          {"{\"changelog\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\", \"version\": 1}",
           "invalid type: integer `1`, expected a string at line 1 column 33"},
          {"{\r\n\"version\":\r\n  true}",
           "invalid type: boolean `true`, expected a string at line 3 column 6"},
      },
      true);
}

TEST(ParseManifest, DescribesSyntaxErrorsWhereTheyAreFound) {
  expect_refusals(
      {
          {"{", "EOF while parsing an object at line 1 column 1"},
          {"{\"version\"", "EOF while parsing an object at line 1 column 10"},
          {"{\"version\":", "EOF while parsing a value at line 1 column 11"},
          {"{\"version\":\"1\"", "EOF while parsing an object at line 1 column 14"},
          {"{\"version\":\"1", "EOF while parsing a string at line 1 column 13"},
          {"{\"x\":[1", "EOF while parsing a list at line 1 column 7"},
          {"{\"x\":[1,}", "expected value at line 1 column 9"},
          {"{\"x\":[1,]}", "trailing comma at line 1 column 9"},
          {"{\"x\":1,}", "trailing comma at line 1 column 8"},
          {"{1:2}", "key must be a string at line 1 column 2"},
          {"{\"x\" 1}", "expected `:` at line 1 column 6"},
          {"{\"x\":1 \"y\":2}", "expected `,` or `}` at line 1 column 8"},
          {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
          {"{\"x\":tru}", "expected ident at line 1 column 9"},
          {"{\"x\":nul", "EOF while parsing a value at line 1 column 8"},
          {"{\"x\":x}", "expected value at line 1 column 6"},
          {"{\"x\":\"a\\x\"}", "invalid escape at line 1 column 9"},
          {"{\"x\":\"\\u12G4\"}", "invalid escape at line 1 column 11"},
          {"{\"x\":\"a\tb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
          {"{\"x\":\"a\0b\"}"s,
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
          // Values a known member reads; in other members they are skipped.
          {"{\"version\":\"\\uD800\"}", "lone leading surrogate in hex escape at line 1 column 19"},
          {"{\"version\":\"\\uD800\\u0041\"}",
           "lone leading surrogate in hex escape at line 1 column 24"},
          {"{\"version\":\"\\uD800\\uD800\"}",
           "lone leading surrogate in hex escape at line 1 column 24"},
          {"{\"version\":\"a\\uDC00\\uD800\"}",
           "lone leading surrogate in hex escape at line 1 column 26"},
          {"{\"version\":\"\\uDC00\"}", "lone leading surrogate in hex escape at line 1 column 19"},
          {"{\"version\":\"\\uD800", "EOF while parsing a string at line 1 column 18"},
          {"{\"x\":\"\\uD800\\x\"}", "lone leading surrogate in hex escape at line 1 column 14"},
          {"{\"x\":\"a\xFF\"}", "invalid unicode code point at line 1 column 8"},
          {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},
          {"{\"x\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 7"},
          {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 3"},
          {"{\"version\":1e999}", "number out of range at line 1 column 12"},
          {"{\"x\":[1e999.5]}", "number out of range at line 1 column 7"},
          {"{\"x\":01}", "invalid number at line 1 column 7"},
          {"{\"x\":-a}", "invalid number at line 1 column 7"},
          {"{\"x\":\0}"s, "expected value at line 1 column 6"},
      },
      true);
}

TEST(ParseManifest, SurvivesDeepNestingWithoutUsingTheCallStack) {
  // A reader that called itself for each level would need 100000 nested calls here, enough to
  // overflow a usual stack. Both arrays and objects are tried, since either could be handled by
  // recursion.
  constexpr std::size_t kDepth = 100000;
  const std::string open(kDepth, '['), close(kDepth, ']');
  std::string skipped = kManifest;
  skipped.insert(1, "\"deep\": " + open + close + ",");
  EXPECT_TRUE(parse_manifest(skipped).has_value());

  std::string objects;
  // Builds {"a":{"a":...1...}} with one object per level; the closing braces are added at once
  // below.
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kDepth, '}');
  std::string skipped_objects = kManifest;
  skipped_objects.insert(1, "\"deep\": " + objects + ",");
  EXPECT_TRUE(parse_manifest(skipped_objects).has_value());

  std::string unclosed = kManifest;
  // The prefix {"deep": takes nine columns with its space and the brackets fill columns 10 to
  // 100009, so the comma is found at column 100010, where a value should stand.
  unclosed.insert(1, "\"deep\": " + open + ",");
  EXPECT_EQ(parse_manifest(unclosed).error().text(),
            schema_text("expected value at line 1 column 100010"));
  // The wrong type is reported at the first bracket, before the unclosed rest matters.
  EXPECT_EQ(parse_manifest(open).error().text(),
            schema_text("invalid type: sequence, expected struct Manifest at line 1 column 1"));
}

// Every body of the JSON parsing test suite is refused as a record without
// harm; as the value of an unknown member, exactly the bodies that are valid
// JSON are skipped and the rest refused.
TEST(ParseManifest, HandlesTheJsonParsingTestSuite) {
  const std::filesystem::path dir = std::filesystem::path(TALVOR_TESTDATA_DIR) / "json-test-suite";
  // Stops with a clear message here; the directory iterator would throw if the folder were
  // missing.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  // Counted so that an empty or incomplete folder cannot pass as success.
  std::size_t valid = 0, invalid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    const std::string body = read_file(entry.path());
    // Valid JSON is refused here as well, because none of the samples has the members that either
    // record requires.
    EXPECT_FALSE(parse_manifest(body).has_value());
    EXPECT_FALSE(parse_download_grant(body).has_value());

    // The line feed keeps an unterminated string from running into what follows.
    std::string member = kManifest;
    // The sample becomes the value of a first, unknown member, with the complete manifest after
    // it. Success therefore means that the reader found exactly where the value ends.
    member.insert(1, "\"extra\": " + body + "\n,");
    const auto result = parse_manifest(member);
    // The prefix holds the verdict: y_ must be accepted and n_ refused. Files with another prefix
    // are still parsed, but their result is left open, since the suite lets parsers differ on
    // them.
    if (name.starts_with("y_")) {
      ++valid;
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else if (name.starts_with("n_")) {
      ++invalid;
      EXPECT_FALSE(result.has_value());
    }
  }
  // Lower bounds rather than exact counts, so samples can be added without changing the test.
  EXPECT_GT(valid, 50u);
  EXPECT_GT(invalid, 150u);
}

TEST(DownloadRequestBody, IsCompactWithKeyThenPlatformAndEscapesOnlyWhatJsonNeeds) {
  // The comparison is on the exact text, so it fixes the member order and the absence of spaces as
  // well as the values.
  EXPECT_EQ(download_request_body("ABCD-1234", "win64"),
            R"({"key":"ABCD-1234","platform":"win64"})");
  // The quote and the backslash must be escaped; the slash may be in JSON but is left alone.
  EXPECT_EQ(download_request_body("a\"b\\c/d", "win64"),
            R"({"key":"a\"b\\c/d","platform":"win64"})");
  EXPECT_EQ(download_request_body("\b\f\n\r\t\x01\x1f\x7f"s + '\0', "x"),
            "{\"key\":\"\\b\\f\\n\\r\\t\\u0001\\u001F\x7f\\u0000\",\"platform\":\"x\"}");
  EXPECT_EQ(download_request_body("cl\xC3\xA9-\xF0\x9F\x94\x91", "mac"),
            "{\"key\":\"cl\xC3\xA9-\xF0\x9F\x94\x91\",\"platform\":\"mac\"}");
  // Empty arguments are written as empty strings; neither member is dropped or refused at this
  // point.
  EXPECT_EQ(download_request_body("", ""), R"({"key":"","platform":""})");
}

}  // namespace
}  // namespace talvor::gate
