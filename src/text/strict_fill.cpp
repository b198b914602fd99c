#include "text/strict_fill.h"

#include "text/debug_quote.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_set>

namespace talvor::text::strict::internal {
namespace {

// A float as a person reads it: the shortest digits that give the value back,
// written out in full without an exponent, always with a decimal point.
std::string float_text(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const long exponent = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  const long point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += std::string_view(digits).substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Whether a number whose value lies outside a double's range is too large
// (rather than too small to tell from zero): the power of ten of its leading
// non-zero digit is not negative.
bool too_large(std::string_view number) {
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  const auto e = number.find_first_of("eE");
  const auto mantissa = number.substr(0, e);
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  long long magnitude = first < point ? static_cast<long long>(point - first) - 1
                                      : -static_cast<long long>(first - point);
  if (e != std::string_view::npos) {
    auto exponent = number.substr(e + 1);
    const bool negative = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) {
      exponent.remove_prefix(1);
    }
    long long value = 0;
    for (char c : exponent) value = std::min(value * 10 + (c - '0'), 1'000'000'000'000LL);
    magnitude += negative ? -value : value;
  }
  return magnitude >= 0;
}

class Handler {
 public:
  Handler(const RecordSchema& root, void* record, const rapidjson::MemoryStream& stream,
          const std::vector<Patch>& patches, const SyntaxProblem& syntax)
      : root_(root), root_record_(record), stream_(stream), patches_(patches), syntax_(syntax) {}

  const std::optional<Failure>& failure() const { return failure_; }

  // RapidJSON's SAX interface. With iterative parsing, brackets are reported
  // while the stream still points at them; every other token once it has
  // been consumed.
  bool Null() {
    const Slot slot = next_slot();
    // An optional member stays empty.
    return slot.skip || slot.optional || wrong_type(slot, "null", last());
  }
  bool Bool(bool b) {
    const Slot slot = next_slot();
    return slot.skip || wrong_type(slot, b ? "boolean `true`" : "boolean `false`", last());
  }
  bool Int(int i) { return signed_integer(i); }
  bool Uint(unsigned u) { return unsigned_integer(u); }
  bool Int64(std::int64_t i) { return signed_integer(i); }
  bool Uint64(std::uint64_t u) { return unsigned_integer(u); }
  bool Double(double d) {
    const Slot slot = next_slot();
    return slot.skip || wrong_type(slot, "floating point `" + float_text(d) + "`", last());
  }
  bool RawNumber(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view text(str, length);
    const bool replaced = !claim_patches().empty();
    if (next_slot().skip) return true;
    if (replaced) return fail("number out of range", here() - text.size());
    const char* const end = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        // -0 is the integer zero written with a sign: an integer, in range,
        // without fraction or exponent, and not negative. It reads as 0, as
        // the same text does for every other integer reader of JSON; only a
        // value below zero is refused.
        std::int64_t value;
        if (std::from_chars(text.data(), end, value).ec == std::errc{})
          return signed_integer(value);
      } else {
        std::uint64_t value;
        if (std::from_chars(text.data(), end, value).ec == std::errc{}) {
          return unsigned_integer(value);
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits all read as floating
    // point; only magnitudes beyond a double's range are refused outright.
    double value = 0;
    if (std::from_chars(text.data(), end, value).ec == std::errc::result_out_of_range) {
      if (too_large(text)) return fail("number out of range", here() - text.size());
      value = text.front() == '-' ? -0.0 : 0.0;
    }
    return Double(value);
  }

  bool String(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view s(str, length);
    const auto replaced = claim_patches();
    const Slot slot = next_slot();
    if (slot.skip) return true;
    if (!replaced.empty()) return lone_surrogate(replaced);
    if (slot.kind == FieldKind::String) {
      *static_cast<std::string*>(slot.target()) = s;
      return true;
    }
    return wrong_type(slot, "string " + debug_quote(s), last());
  }

  bool StartObject() {
    const Slot slot = next_slot();
    if (slot.skip) {
      ++skip_depth_;
      return true;
    }
    if (slot.kind == FieldKind::Record) {
      frames_.push_back(Frame{slot.schema, slot.target()});
      return true;
    }
    return wrong_type(slot, "map", here());
  }

  bool Key(const char* str, rapidjson::SizeType length, bool) {
    const std::string_view key(str, length);
    const auto replaced = claim_patches();
    if (skip_depth_ > 0) return true;
    // A key is no value: half a surrogate pair in a record's own key is
    // refused even when the member would be skipped.
    if (!replaced.empty()) return lone_surrogate(replaced);
    Frame& frame = frames_.back();
    const auto fields = frame.schema->fields;
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (found == fields.end()) {
      // A record object names each key once, known to us or not, so that no
      // two readers of the same answer can disagree about what it says. The
      // values of skipped members are not looked into: they are skipped
      // whatever they hold.
      if (!frame.unknown_keys.emplace(key).second) {
        const std::string shown = debug_quote(key);
        return fail("duplicate field `" + shown.substr(1, shown.size() - 2) + "`", last());
      }
      frame.pending = kSkipValue;
      return true;
    }
    const auto index = static_cast<int>(found - fields.begin());
    const std::uint32_t bit = 1u << index;
    if (frame.seen & bit) return fail("duplicate field `" + std::string(key) + "`", last());
    frame.seen |= bit;
    frame.pending = index;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = frames_.back();
    const auto fields = frame.schema->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!(frame.seen & (1u << i)) && !fields[i].optional) {
        return fail("missing field `" + std::string(fields[i].key) + "`", here());
      }
    }
    frames_.pop_back();
    return true;
  }

  bool StartArray() {
    const Slot slot = next_slot();
    if (slot.skip) {
      ++skip_depth_;
      return true;
    }
    // Records are objects only; their members in an array are refused.
    return wrong_type(slot, "sequence", here());
  }

  bool EndArray(rapidjson::SizeType) {
    assert(skip_depth_ > 0);
    --skip_depth_;
    return true;
  }

 private:
  static constexpr int kSkipValue = -1;

  struct Frame {
    const RecordSchema* schema;
    void* record;
    std::uint32_t seen = 0;
    int pending = kSkipValue;
    std::unordered_set<std::string> unknown_keys{};
  };

  // Where the next value goes.
  struct Slot {
    bool skip = false;
    FieldKind kind = FieldKind::Record;
    const RecordSchema* schema = nullptr;
    bool optional = false;
    // The record the value goes into and the member it fills (none: the
    // record itself).
    void* owner = nullptr;
    void* (*member)(void* record) = nullptr;

    // Only once the value is known to fit: an optional member is filled here.
    void* target() const { return member ? member(owner) : owner; }
  };

  Slot next_slot() const {
    if (skip_depth_ > 0) return Slot{true};
    if (frames_.empty()) return Slot{false, FieldKind::Record, &root_, false, root_record_};
    const Frame& frame = frames_.back();
    if (frame.pending == kSkipValue) return Slot{true};
    const Field& field = frame.schema->fields[static_cast<std::size_t>(frame.pending)];
    return Slot{false, field.kind, field.nested, field.optional, frame.record, field.member};
  }

  // The replaced values inside the token that has just been consumed: those
  // not yet claimed that begin before its end.
  std::span<const Patch> claim_patches() {
    const std::size_t first = next_patch_;
    while (next_patch_ < patches_.size() && patches_[next_patch_].offset < here()) ++next_patch_;
    return std::span(patches_).subspan(first, next_patch_ - first);
  }

  // What the parser says of a string with half a surrogate pair in it: it
  // stops at the first high half; a low half alone gets through it and is
  // refused at the string's end.
  bool lone_surrogate(std::span<const Patch> replaced) {
    for (const Patch& patch : replaced) {
      if (patch.kind == Patch::HighSurrogate) {
        failure_ = syntax_.lone_surrogate(patch.offset);
        return false;
      }
    }
    return fail("lone leading surrogate in hex escape", last());
  }

  std::size_t here() const { return stream_.Tell(); }
  std::size_t last() const { return stream_.Tell() - 1; }

  // Every refusal of the record's own: the text and where it points.
  bool fail(std::string description, std::size_t offset) {
    failure_ = Failure{std::move(description), offset};
    return false;
  }

  // A value of the wrong type for the member it would fill.
  bool wrong_type(const Slot& slot, const std::string& found, std::size_t offset) {
    std::string_view expected;
    switch (slot.kind) {
      case FieldKind::String:
        expected = "a string";
        break;
      case FieldKind::U64:
        expected = "u64";
        break;
      case FieldKind::Record:
        expected = slot.schema->name;
        break;
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected), offset);
  }

  bool unsigned_integer(std::uint64_t value) {
    const Slot slot = next_slot();
    if (slot.skip) return true;
    if (slot.kind == FieldKind::U64) {
      *static_cast<std::uint64_t*>(slot.target()) = value;
      return true;
    }
    return wrong_type(slot, "integer `" + std::to_string(value) + "`", last());
  }

  bool signed_integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    const Slot slot = next_slot();
    if (slot.skip) return true;
    const std::string unexpected = "integer `" + std::to_string(value) + "`";
    if (slot.kind == FieldKind::U64) {
      return fail("invalid value: " + unexpected + ", expected u64", last());
    }
    return wrong_type(slot, unexpected, last());
  }

  const RecordSchema& root_;
  void* root_record_;
  const rapidjson::MemoryStream& stream_;
  const std::vector<Patch>& patches_;
  std::size_t next_patch_ = 0;
  const SyntaxProblem& syntax_;
  std::vector<Frame> frames_;
  // Depth inside a skipped member's value; 0 when not skipping.
  std::size_t skip_depth_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace

FillOutcome fill_record(std::string_view text, const std::vector<Patch>& patches,
                        const SyntaxProblem& syntax, const RecordSchema& schema, void* record) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  Handler handler(schema, record, stream, patches, syntax);
  rapidjson::Reader reader;
  FillOutcome outcome;
  outcome.parsed = reader.Parse<kParseFlags>(stream, handler);
  outcome.refused = handler.failure();
  outcome.end = stream.Tell();
  return outcome;
}

}  // namespace talvor::text::strict::internal
