#pragma once

#include "text/strict_json.h"
#include "text/strict_patch.h"
#include "text/strict_reader.h"
#include "text/strict_syntax.h"

#include <rapidjson/error/error.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace talvor::text::strict::internal {

struct FillOutcome {
  // The record's own refusal (a mistyped, missing or repeated member), which
  // stops the parser.
  std::optional<Failure> refused;
  // What the parser said of the text.
  rapidjson::ParseResult parsed;
  // Where the parser stopped: just after the value when all went well.
  std::size_t end = 0;
};

// Parses `text` (the body with `patches` applied) and fills `record` along
// `schema` as the values go by.
FillOutcome fill_record(std::string_view text, const std::vector<Patch>& patches,
                        const SyntaxProblem& syntax, const RecordSchema& schema, void* record);

}  // namespace talvor::text::strict::internal
