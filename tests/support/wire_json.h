#pragma once

// A record written as compact JSON by its declared members (visit_fields),
// the way a peer sends it: the test builders of the gate's answers. An empty
// optional member is left out, as a gate that does not know it yet does; one
// member may be written in another form, to see how the reader takes it.
// Header-only, so that the suites that also run under Wine can use it.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvor::test {

// How wire_json writes the member it is told of.
enum class MemberForm { Given, Missing, Null };

// Whether a record member is optional: a member the gate may leave out or
// send as null.
template <class Value>
constexpr bool is_optional_v = false;
template <class Value>
constexpr bool is_optional_v<std::optional<Value>> = true;

namespace wire_json_detail {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

template <class Record>
void write_object(Writer& writer, const Record& record, std::string_view key, MemberForm form);

template <class Value>
void write_value(Writer& writer, const Value& value) {
  if constexpr (std::is_same_v<Value, std::string>) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
    writer.Uint64(value);
  } else if constexpr (std::is_same_v<Value, bool>) {
    writer.Bool(value);
  } else if constexpr (is_optional_v<Value>) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.Null();
    }
  } else {
    write_object(writer, value, {}, MemberForm::Given);
  }
}

template <class Record>
void write_object(Writer& writer, const Record& record, std::string_view key, MemberForm form) {
  writer.StartObject();
  visit_fields(record, [&](std::string_view member_key, const auto& value) {
    using Value = std::remove_cvref_t<decltype(value)>;
    const bool told = !key.empty() && member_key == key;
    if (told && form == MemberForm::Missing) return;
    if constexpr (is_optional_v<Value>) {
      if (!value && !told) return;
    }
    writer.Key(member_key.data(), static_cast<rapidjson::SizeType>(member_key.size()));
    if (told && form == MemberForm::Null) {
      writer.Null();
    } else {
      write_value(writer, value);
    }
  });
  writer.EndObject();
}

}  // namespace wire_json_detail

// `record` as one compact JSON object; its member `key`, if given, in `form`.
template <class Record>
std::string wire_json(const Record& record, std::string_view key = {},
                      MemberForm form = MemberForm::Given) {
  rapidjson::StringBuffer buffer;
  wire_json_detail::Writer writer(buffer);
  wire_json_detail::write_object(writer, record, key, form);
  return {buffer.GetString(), buffer.GetSize()};
}

}  // namespace talvor::test
