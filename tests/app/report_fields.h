#pragma once

// Checks a status report (the JSON text the launcher wrote) for the fields a
// test means and no others, so that a new field in the report changes no test
// but the one that compares the whole text
// (StatusReportJson.WritesAllSevenKeysInOrderWithNulls).

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvor::test {

// A field's expected value: a string, true or false, or null.
using ReportValue = std::variant<std::string, bool, std::nullptr_t>;
using ReportFields = std::vector<std::pair<std::string, ReportValue>>;

inline testing::AssertionResult report_has(std::string_view json, const ReportFields& fields) {
  rapidjson::Document report;
  report.Parse(json.data(), json.size());
  if (report.HasParseError() || !report.IsObject()) {
    return testing::AssertionFailure() << "not a JSON object: " << json;
  }
  for (const auto& [key, expected] : fields) {
    const auto member = report.FindMember(key.c_str());
    if (member == report.MemberEnd()) {
      return testing::AssertionFailure() << "no \"" << key << "\" in " << json;
    }
    const rapidjson::Value& value = member->value;
    bool same = false;
    if (const auto* text = std::get_if<std::string>(&expected)) {
      same =
          value.IsString() && std::string_view(value.GetString(), value.GetStringLength()) == *text;
    } else if (const auto* flag = std::get_if<bool>(&expected)) {
      same = value.IsBool() && value.GetBool() == *flag;
    } else {
      same = value.IsNull();
    }
    if (!same) return testing::AssertionFailure() << "\"" << key << "\" differs in " << json;
  }
  return testing::AssertionSuccess();
}

// The command line's form: the report on one line of its own.
inline testing::AssertionResult status_line_has(std::string_view out, const ReportFields& fields) {
  if (!out.ends_with('\n') || out.find('\n') != out.size() - 1) {
    return testing::AssertionFailure() << "not one line: " << out;
  }
  return report_has(out.substr(0, out.size() - 1), fields);
}

}  // namespace talvor::test
