#include "game/game_binary.h"

#include "game/game_start.h"
#include "platform/file_io.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;

inline constexpr std::string_view GAME_BINARY = "Talvor.exe";
inline constexpr std::string_view GAME_BINARY_PLACES = "Talvor.exe (at the root or one level down)";

// Links are followed, but only as far as the installation reaches: a binary
// whose real path lies outside `real_root` (a link an archive or anyone else
// planted, leading to a program elsewhere) is not the game. A directory of
// that name, or a path whose attributes cannot be read, is not the game either.
bool is_game_binary(const fs::path& candidate, const fs::path& real_root) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return false;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return false;
  auto [root_end, real_it] =
      std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  return root_end == real_root.end() && real_it != real.end();
}

// Component by component, each compared as bytes, so the order is the same
// whatever the locale: "B" sorts before "a".
bool byte_order_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

std::expected<fs::path, std::string> locate_game_binary(const fs::path& dir) {
  std::error_code root_ec;
  const fs::path real_root = fs::canonical(dir, root_ec);
  const auto not_found = [&] {
    return std::unexpected("game binary not found under " + platform::utf8_of(dir) + ": expected " +
                           std::string(GAME_BINARY_PLACES));
  };
  if (root_ec) return not_found();

  const fs::path at_root = dir / GAME_BINARY;
  if (is_game_binary(at_root, real_root)) return at_root;

  // An archive that wraps the game in one top-level folder puts it one level
  // down; deeper levels are never searched.
  std::vector<fs::path> subdirs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->path(), kind_ec)) subdirs.push_back(it->path());
  }
  std::sort(subdirs.begin(), subdirs.end(), byte_order_less);
  for (const fs::path& subdir : subdirs) {
    fs::path candidate = subdir / GAME_BINARY;
    if (is_game_binary(candidate, real_root)) return candidate;
  }
  return not_found();
}

std::expected<void, std::string> launch_game(const fs::path& install_path,
                                             const std::string& server, const fs::path& data_dir,
                                             const WineSettings& wine) {
  auto binary = locate_game_binary(install_path);
  if (!binary) return std::unexpected(std::move(binary.error()));

  // The game finds its data next to itself, so it starts where it lies.
  const fs::path working_dir = binary->has_parent_path() ? binary->parent_path() : install_path;

  if (auto started = start_game(*binary, server, working_dir, data_dir, wine); !started) {
    return std::unexpected("failed to start the game: " + started.error());
  }
  return {};
}

}  // namespace talvor::app
