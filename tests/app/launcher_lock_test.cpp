// A data folder whose lock file cannot be created or locked: update and play
// go on under the operation lock alone and fail, if they must, with their own
// texts in their own order; the strict lock refuses.

#include "app/launcher_lock.h"
#include "app/dispatcher.h"
#include "install/small_disk.h"
#include "launcher_harness.h"
#include "platform/file_io.h"
#include "runtime/runtime.h"
#include "scripted_gate.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;
using runtime::faults::LockStep;
using test::LauncherSandbox;
using test::ScriptedGate;

class NoProgress final : public ProgressEmitter {
 public:
  void emit_update_progress(const UpdateProgress&) override {}
};

// Undoes what a row arranged, even when the row fails half-way.
struct Arrangement {
  std::function<void()> undo;
  ~Arrangement() {
    if (undo) undo();
  }
};

// The ways a lock file can be out of reach. Where a test cannot arrange a
// failure for real (permissions mean nothing to root; no local file system
// lacks locks), the lock calls are made to fail with the system's own error.
struct Obstacle {
  std::string name;
  int code;  // the error the lock file meets
  // Prepares the existing, empty data folder; false when this machine cannot.
  std::function<bool(const fs::path& data, Arrangement&)> arrange;
  bool writable = true;  // whether an update can still install
};

// Names the row in test listings rather than its bytes.
void PrintTo(const Obstacle& obstacle, std::ostream* out) {
  *out << obstacle.name;
}

bool fault(LockStep step, int code, Arrangement& undo) {
  runtime::faults::fail_lock_files(step, code);
  undo.undo = [step] { runtime::faults::fail_lock_files(step, 0); };
  return true;
}

const std::vector<Obstacle>& obstacles() {
  static const std::vector<Obstacle> all = {
      {"a folder in its place", EISDIR,
       [](const fs::path& data, Arrangement&) {
         fs::create_directory(data / LAUNCHER_LOCK_FILE);
         return true;
       }},
      {"a link in its place", ELOOP,
       [](const fs::path& data, Arrangement&) {
         fs::create_symlink(data / "elsewhere", data / LAUNCHER_LOCK_FILE);
         return true;
       }},
      {"no permission", EACCES,
       [](const fs::path&, Arrangement& undo) { return fault(LockStep::Open, EACCES, undo); }},
      {"no locks on the file system", ENOLCK,
       [](const fs::path&, Arrangement& undo) { return fault(LockStep::Lock, ENOLCK, undo); }},
      {"locking refused by the file system", EOPNOTSUPP,
       [](const fs::path&, Arrangement& undo) { return fault(LockStep::Lock, EOPNOTSUPP, undo); }},
      {"a read-only file system", EROFS,
       [](const fs::path& data, Arrangement& undo) {
         // The fixture mounted a tmpfs for this row where it may; it goes
         // read-only now. Elsewhere the lock file's creation fails as such a
         // file system fails it.
         if (::mount(nullptr, data.parent_path().c_str(), nullptr,
                     MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0) {
           return true;
         }
         return fault(LockStep::Open, EROFS, undo);
       },
       /*writable=*/false},
  };
  return all;
}

class LauncherLockFailureTest : public ::testing::TestWithParam<Obstacle> {
 protected:
  void SetUp() override {
    if (GetParam().code == EROFS)
      disk_ = std::make_unique<test::SmallDisk>(sandbox_.xdg(), 4 << 20);
    const test::Environment env = sandbox_.env(gate_.base_url());
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "TALVOR_SAMPLE_GAME_REPORT",
                             "TALVOR_SAMPLE_GAME_LINGER_MS"}) {
      ::setenv(name, env.at(name).c_str(), 1);
    }
    context_ = resolve_context(platform::Environment(env.begin(), env.end()));
    fs::create_directories(sandbox_.data_dir());
  }

  CommandOutcome call(std::string_view command) {
    std::mutex mutex;
    std::condition_variable replied;
    std::optional<CommandOutcome> outcome;
    NoProgress progress;
    Dispatcher dispatcher(context_, lock_, progress);
    EXPECT_TRUE(dispatcher.dispatch(command, "{}", [&](CommandOutcome reply) {
      std::lock_guard hold(mutex);
      outcome = std::move(reply);
      replied.notify_all();
    }));
    std::unique_lock hold(mutex);
    EXPECT_TRUE(
        replied.wait_for(hold, std::chrono::seconds(60), [&] { return outcome.has_value(); }));
    return outcome.value_or(CommandOutcome{false, "no reply"});
  }

  std::expected<runtime::FileLock, std::string> lock_strictly() {
    // The coroutine keeps a reference: the path outlives it here.
    const fs::path data = sandbox_.data_dir();
    auto future = asio::co_spawn(runtime::Runtime::global().workers(), lock_data_dir(lock_, data),
                                 asio::use_future);
    return future.get();
  }

  ScriptedGate gate_;
  LauncherSandbox sandbox_;
  std::unique_ptr<test::SmallDisk> disk_;
  Context context_;
  runtime::OpLock lock_;
};

TEST_P(LauncherLockFailureTest, UpdateAndPlayGoOnWithTheirOwnTextsAndTheStrictLockRefuses) {
  const Obstacle& obstacle = GetParam();
  const fs::path data = sandbox_.data_dir();
  gate_.set_manifest({200, test::manifest_json("1.1.0")});
  Arrangement arranged;
  ASSERT_TRUE(obstacle.arrange(data, arranged));

  // What the strict lock meets is this row's failure.
  const auto strict = lock_strictly();
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error(), "cannot lock the data directory: " + platform::os_text(obstacle.code));

  // Nothing installed, no key: each command stops where it always does,
  // before the gate is asked.
  CommandOutcome played = call("play");
  EXPECT_FALSE(played.ok);
  EXPECT_EQ(played.payload, "no version installed");
  CommandOutcome updated = call("update");
  EXPECT_FALSE(updated.ok);
  EXPECT_EQ(updated.payload, "no invite key stored");
  EXPECT_TRUE(gate_.requests().empty()) << testing::PrintToString(gate_.requests());

  if (!obstacle.writable) return;
  // With a key, the update installs as it would with the lock file; play
  // then goes on to ask the gate, which names a newer version.
  test::write_file(data / "invite_key", "KEY-1\n");
  gate_.publish("Talvor-1.1.0.zip", test::game_build("1.1.0").bytes(), "1.1.0");
  updated = call("update");
  ASSERT_TRUE(updated.ok) << updated.payload;
  EXPECT_NE(updated.payload.find(R"("installedVersion":"1.1.0")"), std::string::npos);
  gate_.set_manifest({200, test::manifest_json("1.2.0")});
  played = call("play");
  EXPECT_EQ(played.payload, "game update required");
  EXPECT_EQ(gate_.count("GET /manifest"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, LauncherLockFailureTest, ::testing::ValuesIn(obstacles()),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace talvor::app
