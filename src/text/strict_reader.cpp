#include "text/strict_reader.h"

#include "text/strict_fill.h"
#include "text/strict_json.h"
#include "text/strict_patch.h"
#include "text/strict_position.h"
#include "text/strict_syntax.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

// The reader in four parts: strict_patch replaces what the JSON library would
// refuse although it is JSON, strict_fill parses and fills the record,
// strict_syntax words the library's own complaints, strict_position places a
// failure on a line and column.
namespace talvor::text::strict {

using namespace internal;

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
  const SyntaxProblem syntax(body);
  const FillOutcome outcome = fill_record(text, patches, syntax, schema, record);
  if (outcome.refused) return std::unexpected(locate(body, *outcome.refused));
  const rapidjson::ParseResult& result = outcome.parsed;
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
  std::size_t rest = outcome.end;
  while (rest < body.size() && is_space(body[rest])) ++rest;
  if (rest < body.size()) return std::unexpected(locate(body, syntax.trailing(rest)));
  return {};
}

}  // namespace talvor::text::strict
