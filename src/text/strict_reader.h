#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// Strict reading of JSON objects into plain records. The body must be exactly
// one JSON object (white space around it allowed); keys are matched exactly,
// unknown members are skipped whatever their value (numbers beyond any range
// and half surrogate pairs included), a key that occurs twice in one record
// object is refused whether the record knows it or not, and so is a missing or
// mistyped member. A member held in a std::optional may be missing or null
// (both leave it empty); a value of another type is refused all the same. The
// first problem is described the way a strict JSON reader does, with the line
// and column where it was found.
namespace talvor::text::strict {

enum class FieldKind { String, U64, Record };

struct RecordSchema;

struct Field {
  std::string_view key;
  FieldKind kind;
  // Address of the member inside the record being filled; for an optional
  // member, of its value, which this brings into being.
  void* (*member)(void* record);
  // The member's own record, for FieldKind::Record.
  const RecordSchema* nested;
  // Missing or null leaves the member empty.
  bool optional;
};

struct RecordSchema {
  // What a refused value was expected to be, e.g. "struct Manifest".
  std::string_view name;
  // At most 32 fields.
  std::span<const Field> fields;
};

struct Problem {
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<description> at line L column C"
  std::string text() const;
};

namespace detail {
template <auto Member>
struct MemberOf;
template <class Owner, class Type, Type Owner::*Member>
struct MemberOf<Member> {
  using owner = Owner;
  using type = Type;
};

template <class Type>
struct Optional {
  static constexpr bool is = false;
  using value = Type;
};
template <class Type>
struct Optional<std::optional<Type>> {
  static constexpr bool is = true;
  using value = Type;
};
}  // namespace detail

// A field bound to a data member: std::string members read JSON strings,
// std::uint64_t members unsigned integers, any other member a nested record;
// a std::optional of any of them reads the same or nothing.
template <auto Member>
constexpr Field field(std::string_view key, const RecordSchema* nested = nullptr) {
  using Of = detail::MemberOf<Member>;
  using Optional = detail::Optional<typename Of::type>;
  using Value = typename Optional::value;
  constexpr FieldKind kind = std::is_same_v<Value, std::string>     ? FieldKind::String
                             : std::is_same_v<Value, std::uint64_t> ? FieldKind::U64
                                                                    : FieldKind::Record;
  return Field{key, kind,
               [](void* record) -> void* {
                 auto& member = static_cast<typename Of::owner*>(record)->*Member;
                 if constexpr (Optional::is) {
                   return &member.emplace();
                 } else {
                   return &member;
                 }
               },
               nested, Optional::is};
}

// Fills `record`, whose type must be the one `schema` was built for.
std::expected<void, Problem> read_record(std::string_view body, const RecordSchema& schema,
                                         void* record);

template <class Record>
std::expected<Record, Problem> read_record(std::string_view body, const RecordSchema& schema) {
  Record record{};
  if (auto read = read_record(body, schema, &record); !read) return std::unexpected(read.error());
  return record;
}

}  // namespace talvor::text::strict
