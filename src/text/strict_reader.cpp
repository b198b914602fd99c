#include "text/strict_reader.h"

#include "text/debug_quote.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

namespace talvor::text::strict {
namespace {

// Every body nests as deep as it likes without touching the call stack
// (iterative parsing), strings must be UTF-8, numbers arrive as their text
// (converted here, exactly), and the reader stops after the value so that what
// follows is ours to judge.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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

// Two things that are well-formed JSON make the parser give up at once: a
// number beyond a double's range (1e400, an integer of 400 digits) and a \u
// escape of half a surrogate pair ("\uD800"). Members with other keys are
// skipped whatever their value, so before parsing each of them is replaced by
// text of the same length that the parser takes (0e000…, \uFFFD), and the
// handler refuses the replaced value only where a known member reads it, with
// the text the parser would have given. Positions stay the same throughout.
struct Patch {
  enum Kind { Number, HighSurrogate, LowSurrogate };
  Kind kind;
  std::size_t offset;  // first byte of the number or the escape's backslash
};

std::optional<unsigned> hex4(std::string_view body, std::size_t at) {
  if (at + 4 > body.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = body[i];
    if (!is_hex(c)) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// A complete JSON number, nothing before or after it.
bool is_number(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool parser_refuses_number(std::string_view number) {
  constexpr auto npos = std::string_view::npos;
  // The parser gives up on an exponent past 308 or on more than 300-odd
  // integer digits; nothing shorter than 1e309 reaches either.
  if (number.size() < 5 || (number.size() < 300 && number.find_first_of("eE") == npos) ||
      !is_number(number)) {
    return false;
  }
  rapidjson::MemoryStream stream(number.data(), number.size());
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::Reader reader;
  const auto result = reader.Parse<kParseFlags>(stream, ignore);
  return result.Code() == rapidjson::kParseErrorNumberTooBig;
}

// Finds the values to replace, in body order. Outside strings only numbers
// matter; inside them only escapes. Where the body is no valid JSON the
// parser stops at the first fault, which no replacement moves or hides.
std::vector<Patch> find_patches(std::string_view body) {
  std::vector<Patch> patches;
  const std::size_t n = body.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = body[i];
    if (c == '"') {
      for (++i; i < n && body[i] != '"';) {
        if (body[i] != '\\') {
          ++i;
          continue;
        }
        const auto unit = i + 1 < n && body[i + 1] == 'u' ? hex4(body, i + 2) : std::nullopt;
        if (!unit) {
          i += 2;  // any other escape, or a broken one the parser refuses
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = i + 7 < n && body[i + 6] == '\\' && body[i + 7] == 'u'
                               ? hex4(body, i + 8)
                               : std::nullopt;
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
          patches.push_back({Patch::HighSurrogate, i});
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          patches.push_back({Patch::LowSurrogate, i});
        }
        i += 6;
      }
      ++i;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i;
      while (end < n && (is_digit(body[end]) || body[end] == '-' || body[end] == '+' ||
                         body[end] == '.' || body[end] == 'e' || body[end] == 'E')) {
        ++end;
      }
      if (parser_refuses_number(body.substr(i, end - i))) patches.push_back({Patch::Number, i});
      i = end;
    } else {
      ++i;
    }
  }
  return patches;
}

std::string apply_patches(std::string_view body, const std::vector<Patch>& patches) {
  std::string text(body);
  for (const Patch& patch : patches) {
    if (patch.kind == Patch::Number) {
      std::size_t end = patch.offset + 1;
      while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '+' ||
                                   text[end] == '.' || text[end] == 'e' || text[end] == 'E')) {
        text[end++] = '0';
      }
      text[patch.offset] = '0';
      text[patch.offset + 1] = 'e';
    } else {
      text.replace(patch.offset, 6, "\\uFFFD");
    }
  }
  return text;
}

struct Failure {
  std::string description;
  std::size_t offset;  // byte index in the body, body size for the end of it
};

// The parser's complaint about the text itself, put in the words a strict
// JSON reader uses. The parser names the kind of problem and an offset; what
// it found there tells the cases apart (the end of the body, a NUL byte and
// the characters around it).
class SyntaxProblem {
 public:
  explicit SyntaxProblem(std::string_view body) : body_(body) {}

  Failure describe(rapidjson::ParseErrorCode code, std::size_t offset) const {
    using namespace rapidjson;
    const bool eof = offset >= body_.size();
    switch (code) {
      case kParseErrorDocumentEmpty:
        return {eof ? "EOF while parsing a value" : "expected value", offset};
      case kParseErrorDocumentRootNotSingular:
        return trailing(offset);
      case kParseErrorValueInvalid:
        return eof ? Failure{"EOF while parsing a value", offset} : invalid_value(offset);
      case kParseErrorObjectMissName:
        if (eof) return {"EOF while parsing an object", offset};
        if (body_[offset] == '}' && after_comma(offset)) return {"trailing comma", offset};
        return {"key must be a string", offset};
      case kParseErrorObjectMissColon:
        return {eof ? "EOF while parsing an object" : "expected `:`", offset};
      case kParseErrorObjectMissCommaOrCurlyBracket:
        if (eof) return {"EOF while parsing an object", offset};
        if (leading_zero(offset)) return {"invalid number", offset};
        return {"expected `,` or `}`", offset};
      case kParseErrorArrayMissCommaOrSquareBracket:
        if (eof) return {"EOF while parsing a list", offset};
        if (leading_zero(offset)) return {"invalid number", offset};
        return {"expected `,` or `]`", offset};
      case kParseErrorStringUnicodeEscapeInvalidHex:
        return bad_hex(offset);
      case kParseErrorStringUnicodeSurrogateInvalid:
        return lone_surrogate(offset);
      case kParseErrorStringEscapeInvalid:
        // The offset is either the backslash of a bad escape or a raw
        // control character.
        if (!eof && body_[offset] == '\\') {
          if (offset + 1 >= body_.size()) return {"EOF while parsing a string", body_.size()};
          return {"invalid escape", offset + 1};
        }
        return {"control character (\\u0000-\\u001F) found while parsing a string", offset};
      case kParseErrorStringMissQuotationMark:
        if (eof) return {"EOF while parsing a string", offset};
        return {"control character (\\u0000-\\u001F) found while parsing a string", offset};
      case kParseErrorStringInvalidEncoding:
        return {"invalid unicode code point", offset};
      case kParseErrorNumberTooBig:
        return {"number out of range", offset};
      case kParseErrorNumberMissFraction:
      case kParseErrorNumberMissExponent:
        return {eof ? "EOF while parsing a value" : "invalid number", offset};
      default:
        return {eof ? "EOF while parsing a value" : "expected value", offset};
    }
  }

  Failure trailing(std::size_t offset) const {
    if (leading_zero(offset)) return {"invalid number", offset};
    return {"trailing characters", offset};
  }

  // `offset` is the backslash of a high surrogate escape that has no low
  // surrogate escape after it.
  Failure lone_surrogate(std::size_t offset) const {
    const std::size_t p = offset + 6;
    if (p >= body_.size()) return {"EOF while parsing a string", body_.size()};
    if (body_[p] != '\\') return {"lone leading surrogate in hex escape", p};
    if (p + 1 >= body_.size()) return {"EOF while parsing a string", body_.size()};
    if (body_[p + 1] != 'u') return {"lone leading surrogate in hex escape", p + 1};
    return {"lone leading surrogate in hex escape", std::min(p + 5, body_.size() - 1)};
  }

 private:
  // A digit right after a number's leading 0: 01 is no number.
  bool leading_zero(std::size_t offset) const {
    return offset > 0 && offset < body_.size() && is_digit(body_[offset]) &&
           body_[offset - 1] == '0';
  }

  bool after_comma(std::size_t offset) const {
    while (offset > 0) {
      const char c = body_[--offset];
      if (!is_space(c)) return c == ',';
    }
    return false;
  }

  Failure invalid_value(std::size_t offset) const {
    // Inside a literal such as `tru` or `nul`?
    std::size_t start = offset;
    while (start > 0 && body_[start - 1] >= 'a' && body_[start - 1] <= 'z') --start;
    if (start < offset) {
      const auto word = body_.substr(start, offset - start);
      for (std::string_view literal : {"null", "true", "false"}) {
        if (literal.starts_with(word)) return {"expected ident", offset};
      }
    }
    if (offset > 0 && body_[offset - 1] == '-') return {"invalid number", offset};
    if (body_[offset] == ']' && after_comma(offset)) return {"trailing comma", offset};
    return {"expected value", offset};
  }

  // `offset` is the backslash of a \u escape (or of the first half of a
  // surrogate pair); find the character that is not a hex digit.
  Failure bad_hex(std::size_t offset) const {
    std::size_t p = offset + 2;
    for (int half = 0; half < 2; ++half, p += 2) {
      for (int k = 0; k < 4; ++k, ++p) {
        if (p >= body_.size()) return {"EOF while parsing a string", body_.size()};
        if (!is_hex(body_[p])) return {"invalid escape", p};
      }
    }
    return {"invalid escape", offset};
  }

  std::string_view body_;
};

class Handler {
 public:
  Handler(const RecordSchema& root, void* record, const rapidjson::MemoryStream& stream,
          const std::vector<Patch>& patches, const SyntaxProblem& syntax)
      : root_(root), root_record_(record), stream_(stream), patches_(patches), syntax_(syntax) {}

  const std::optional<Failure>& failure() const { return failure_; }

  // RapidJSON's SAX interface. With iterative parsing, brackets are reported
  // while the stream still points at them; every other token once it has
  // been consumed.
  bool Null() { return refuse("null"); }
  bool Bool(bool b) { return refuse(b ? "boolean `true`" : "boolean `false`"); }
  bool Int(int i) { return signed_integer(i); }
  bool Uint(unsigned u) { return unsigned_integer(u); }
  bool Int64(std::int64_t i) { return signed_integer(i); }
  bool Uint64(std::uint64_t u) { return unsigned_integer(u); }
  bool Double(double d) { return refuse("floating point `" + float_text(d) + "`"); }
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
      *static_cast<std::string*>(slot.target) = s;
      return true;
    }
    return refuse_in(slot, "string " + debug_quote(s), last());
  }

  bool StartObject() {
    const Slot slot = next_slot();
    if (slot.skip) {
      ++skip_depth_;
      return true;
    }
    if (slot.kind == FieldKind::Record) {
      frames_.push_back(Frame{slot.schema, slot.target});
      return true;
    }
    return refuse_in(slot, "map", here());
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
      if (!(frame.seen & (1u << i))) {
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
    return refuse_in(slot, "sequence", here());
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
    void* target = nullptr;
  };

  Slot next_slot() const {
    if (skip_depth_ > 0) return Slot{true};
    if (frames_.empty()) return Slot{false, FieldKind::Record, &root_, root_record_};
    const Frame& frame = frames_.back();
    if (frame.pending == kSkipValue) return Slot{true};
    const Field& field = frame.schema->fields[static_cast<std::size_t>(frame.pending)];
    return Slot{false, field.kind, field.nested, field.member(frame.record)};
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

  bool fail(std::string description, std::size_t offset) {
    failure_ = Failure{std::move(description), offset};
    return false;
  }

  bool refuse_in(const Slot& slot, const std::string& unexpected, std::size_t offset) {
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
    return fail("invalid type: " + unexpected + ", expected " + std::string(expected), offset);
  }

  bool refuse(const std::string& unexpected) {
    const Slot slot = next_slot();
    if (slot.skip) return true;
    return refuse_in(slot, unexpected, last());
  }

  bool unsigned_integer(std::uint64_t value) {
    const Slot slot = next_slot();
    if (slot.skip) return true;
    if (slot.kind == FieldKind::U64) {
      *static_cast<std::uint64_t*>(slot.target) = value;
      return true;
    }
    return refuse_in(slot, "integer `" + std::to_string(value) + "`", last());
  }

  bool signed_integer(std::int64_t value) {
    if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
    const Slot slot = next_slot();
    if (slot.skip) return true;
    const std::string unexpected = "integer `" + std::to_string(value) + "`";
    if (slot.kind == FieldKind::U64) {
      return fail("invalid value: " + unexpected + ", expected u64", last());
    }
    return refuse_in(slot, unexpected, last());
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

// Line and column of the character at `offset`, both counted from 1, columns
// in characters. At the end of the body: the last line and the number of
// characters on it (0 when the body is empty or ends with a line break).
Problem locate(std::string_view body, Failure failure) {
  const std::size_t offset = std::min(failure.offset, body.size());
  const auto before = body.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t line_end = std::min(offset + 1, body.size());
  std::size_t column = 0;
  for (std::size_t i = line_start; i < line_end; ++i) {
    // Count UTF-8 lead bytes only, so a character is one column.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++column;
  }
  return Problem{std::move(failure.description), line, column};
}

}  // namespace

std::string Problem::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<void, Problem> read_record(std::string_view body, const RecordSchema& schema,
                                         void* record) {
  assert(schema.fields.size() <= 32);
  const std::vector<Patch> patches = find_patches(body);
  std::string patched;
  std::string_view text = body;
  if (!patches.empty()) {
    patched = apply_patches(body, patches);
    text = patched;
  }
  rapidjson::MemoryStream stream(text.data(), text.size());
  const SyntaxProblem syntax(body);
  Handler handler(schema, record, stream, patches, syntax);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kParseFlags>(stream, handler);
  if (handler.failure()) return std::unexpected(locate(body, *handler.failure()));
  if (result.IsError()) {
    // A bad escape right after a replaced high half is where the parser would
    // have stopped at the half itself.
    const auto half = std::find_if(patches.begin(), patches.end(), [&](const Patch& p) {
      return p.kind == Patch::HighSurrogate && p.offset + 6 == result.Offset();
    });
    if (result.Code() == rapidjson::kParseErrorStringEscapeInvalid && half != patches.end() &&
        result.Offset() + 1 < body.size()) {
      return std::unexpected(locate(body, syntax.lone_surrogate(half->offset)));
    }
    return std::unexpected(locate(body, syntax.describe(result.Code(), result.Offset())));
  }
  std::size_t rest = stream.Tell();
  while (rest < body.size() && is_space(body[rest])) ++rest;
  if (rest < body.size()) return std::unexpected(locate(body, syntax.trailing(rest)));
  return {};
}

}  // namespace talvor::text::strict
