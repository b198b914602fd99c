#include "cli/help.h"

#include "app/terminal_text.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace talvor::app {

const CommandName* find_command(std::string_view word) {
  for (const CommandName& command : COMMANDS) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

namespace {

// Edits between two words: insertions, deletions, substitutions and swaps of
// neighbours ("stauts" is one swap from "status").
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command (or option) a mistyped word most likely meant: the nearest
// within one edit for short names and two for longer ones, else the one
// command the word begins.
std::optional<std::string_view> nearest_command(std::string_view word) {
  std::string folded(word);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string_view> names;
  for (const CommandName& command : COMMANDS) names.push_back(command.word);
  names.push_back("--help");
  names.push_back("--version");

  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (std::string_view name : names) {
    const std::size_t limit = name.size() <= 4 ? 1 : 2;
    const std::size_t distance = edit_distance(folded, name);
    if (distance <= limit && distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  if (best || folded.size() < 3) return best;
  for (std::string_view name : names) {
    if (!name.starts_with(folded)) continue;
    if (best) return std::nullopt;  // more than one: no guess
    best = name;
  }
  return best;
}

}  // namespace

std::string unknown_command(std::string_view word) {
  if (const auto meant = nearest_command(word)) {
    return "unknown command '" + terminal_safe(word) + "'; did you mean '" + std::string(*meant) +
           "'?";
  }
  std::string text = "unknown command; the commands are";
  for (const CommandName& command : COMMANDS) {
    text += (&command == COMMANDS ? " " : ", ") + std::string(command.word);
  }
  return text;
}

}  // namespace talvor::app
