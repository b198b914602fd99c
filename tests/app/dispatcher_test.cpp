// The dispatcher in this process: argument checks, replies from the workers,
// and the order in which update and play take the operation lock.

#include "app/dispatcher.h"
#include "app/invite_key.h"
#include "launcher_harness.h"
#include "report_fields.h"
#include "scripted_gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace talvor::app {
namespace {

namespace fs = std::filesystem;
using test::LauncherSandbox;
using test::ScriptedGate;

// Collects replies and progress events from whatever thread they come on.
class Recorder final : public ProgressEmitter {
 public:
  // May run on a worker thread while the test thread waits, so the event is appended under the
  // lock and each waiter is woken to check its own count again.
  void emit_update_progress(const UpdateProgress& progress) override {
    std::lock_guard lock(mutex_);
    progress_.push_back(progress);
    changed_.notify_all();
  }

  // The callback keeps its own copy of the name but only a pointer to this recorder, so the
  // recorder has to outlive every callback it hands out. The tests declare it before the
  // dispatcher, which makes it the later of the two to be destroyed.
  CommandReply reply_for(std::string name) {
    return [this, name = std::move(name)](CommandOutcome outcome) {
      std::lock_guard lock(mutex_);
      replies_.emplace_back(name, std::move(outcome));
      // Stored under the same lock as the reply, so threads_[i] is the thread that delivered
      // replies_[i].
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }

  // Counts every reply since the recorder was made, not just new ones, so a caller passes the
  // running total: after seven replies, waiting for the next one means n = 8. Returns false if the
  // count isn't reached within 60 seconds, so a stuck command fails the test instead of hanging
  // it.
  bool wait_for_replies(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return replies_.size() >= n; });
  }
  bool wait_for_progress(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return progress_.size() >= n; });
  }

  // The accessors return copies taken under the lock, so a test can index and iterate while
  // workers go on appending.
  std::vector<std::pair<std::string, CommandOutcome>> replies() {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<UpdateProgress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  std::mutex mutex_;
  // Shared by the waits for replies and for progress, which is why both writers notify all waiters
  // and each wait has its own predicate.
  std::condition_variable changed_;
  std::vector<UpdateProgress> progress_;
  std::vector<std::pair<std::string, CommandOutcome>> replies_;
  std::vector<std::thread::id> threads_;
};

// Holds one scripted gate, one sandbox and one operation lock per test. A dispatcher made by
// call() and one made in the test body therefore work on the same data directory and compete for
// the same lock.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands take their settings from the context. The keyring's bus
    // and what the started game reports to are the process environment's,
    // set here before any command (and any worker thread) runs.
    const test::Environment env = sandbox_.env(gate_.base_url());
    // The last argument of setenv makes it overwrite, so values left by an earlier test in this
    // process are replaced by those of the current sandbox.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "TALVOR_SAMPLE_GAME_REPORT",
                             "TALVOR_SAMPLE_GAME_LINGER_MS"}) {
      ::setenv(name, env.at(name).c_str(), 1);
    }
    context_ = resolve_context(platform::Environment(env.begin(), env.end()));
  }

  // Runs one command and returns its outcome.
  CommandOutcome call(std::string_view command, std::string_view args = "{}") {
    Recorder recorder;
    Dispatcher dispatcher(context_, lock_, recorder);
    // The checks here are EXPECT because a gtest ASSERT returns without a value and can't be used
    // in a function that returns one. If no reply came, at(0) throws instead of reading past the
    // end.
    EXPECT_TRUE(dispatcher.dispatch(command, args, recorder.reply_for(std::string(command))));
    EXPECT_TRUE(recorder.wait_for_replies(1));
    return recorder.replies().at(0).second;
  }

  ScriptedGate gate_;
  LauncherSandbox sandbox_;
  Context context_;
  runtime::OpLock lock_;
};

TEST_F(DispatcherTest, SetInviteKeyChecksItsArgumentAndStoresOffTheCallersThread) {
  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder);
  const std::string prefix = "invalid args `key` for command `set_invite_key`: ";
  // The key name is case-sensitive, and a null value counts as a wrong type rather than a missing
  // key. The last entry lacks its closing brace, so text that doesn't parse gets the same message
  // as an array.
  const std::vector<std::pair<std::string, std::string>> malformed = {
      {"{}", prefix + "missing required key `key`"},
      {R"({"Key":"SECRET-1"})", prefix + "missing required key `key`"},
      {R"({"key":42})", prefix + "expected a string"},
      {R"({"key":null})", prefix + "expected a string"},
      {R"({"key":["SECRET-1"]})", prefix + "expected a string"},
      {R"(["SECRET-1"])", prefix + "the arguments are not a JSON object"},
      {"{\"key\":\"SECRET-1\"", prefix + "the arguments are not a JSON object"},
  };
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    ASSERT_TRUE(dispatcher.dispatch("set_invite_key", malformed[i].first,
                                    recorder.reply_for("set_invite_key")));
    // Refused before dispatch returned.
    ASSERT_EQ(recorder.replies().size(), i + 1);
    const CommandOutcome outcome = recorder.replies()[i].second;
    EXPECT_FALSE(outcome.ok) << malformed[i].first;
    EXPECT_EQ(outcome.payload, malformed[i].second);
    // The refusal must not echo what was sent, since even malformed arguments can contain the
    // invite key.
    EXPECT_EQ(outcome.payload.find("SECRET"), std::string::npos);
  }
  for (std::thread::id id : recorder.threads()) EXPECT_EQ(id, std::this_thread::get_id());

  // A well-formed key is checked and stored by a task: the keyring it may
  // talk to must never hold up the caller (the window's main loop).
  ASSERT_TRUE(dispatcher.dispatch("set_invite_key", R"({"key":" \t\n\u3000"})",
                                  recorder.reply_for("set_invite_key")));
  ASSERT_TRUE(recorder.wait_for_replies(malformed.size() + 1));
  // The argument is a raw string, so the JSON parser decodes the escapes: a space, a tab, a
  // newline and the wide space U+3000. All of it is trimmed, nothing remains, and no key file may
  // appear.
  EXPECT_EQ(recorder.replies().back().second.payload, "invite key is empty");
  EXPECT_FALSE(fs::exists(sandbox_.data_dir() / "invite_key"));

  ASSERT_TRUE(dispatcher.dispatch("set_invite_key", R"({"key":"  SECRET-1 KEY\n"})",
                                  recorder.reply_for("set_invite_key")));
  ASSERT_TRUE(recorder.wait_for_replies(malformed.size() + 2));
  EXPECT_TRUE(recorder.replies().back().second.ok);
  EXPECT_EQ(recorder.replies().back().second.payload, "null");
  // Only the outer whitespace is removed; the space inside the key stays.
  EXPECT_EQ(read_invite_key(sandbox_.data_dir()), "SECRET-1 KEY");
  const auto threads = recorder.threads();
  // The seven malformed calls took indexes 0 to 6, so 7 is the blank key and 8 the stored one.
  EXPECT_NE(threads[malformed.size()], std::this_thread::get_id());
  EXPECT_NE(threads[malformed.size() + 1], std::this_thread::get_id());
}

TEST_F(DispatcherTest, SetInviteKeyStoredInlineAnswersBeforeDispatchReturns) {
  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder, KeyStoring::inline_on_caller);
  const struct {
    const char* args;
    bool ok;
    const char* payload;
  } cases[] = {
      {R"({"key":42})", false,
       "invalid args `key` for command `set_invite_key`: expected a string"},
      {R"({"key":" \t "})", false, "invite key is empty"},
      {R"({"key":" SECRET-2\n"})", true, "null"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(
        dispatcher.dispatch("set_invite_key", cases[i].args, recorder.reply_for("set_invite_key")));
    // There is deliberately no wait here: with inline storing, the reply has to be recorded by the
    // time dispatch returns, for refusals and successes alike.
    ASSERT_EQ(recorder.replies().size(), i + 1) << cases[i].args;
    EXPECT_EQ(recorder.replies()[i].second.ok, cases[i].ok) << cases[i].args;
    EXPECT_EQ(recorder.replies()[i].second.payload, cases[i].payload);
  }
  for (std::thread::id id : recorder.threads()) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(read_invite_key(sandbox_.data_dir()), "SECRET-2");
}

TEST_F(DispatcherTest, OnlyTheFourExactNamesAreHandled) {
  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder);
  for (const char* name :
       {"Get_Status", "get_status ", "getStatus", "", "set-invite-key", "UPDATE", "play\n"}) {
    // An unknown name makes dispatch return false without calling the reply, so the caller has to
    // handle that result itself. Case, surrounding whitespace and the hyphenated spelling all
    // count as different names.
    EXPECT_FALSE(dispatcher.dispatch(name, "{}", recorder.reply_for(name))) << name;
  }
  EXPECT_TRUE(recorder.replies().empty());
}

TEST_F(DispatcherTest, AsynchronousCommandsReplyFromAWorker) {
  gate_.set_manifest({200, test::manifest_json("2.0")});
  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder);
  ASSERT_TRUE(dispatcher.dispatch("get_status", "{}", recorder.reply_for("get_status")));
  ASSERT_TRUE(dispatcher.dispatch("play", "{}", recorder.reply_for("play")));
  ASSERT_TRUE(recorder.wait_for_replies(2));
  for (std::thread::id id : recorder.threads()) EXPECT_NE(id, std::this_thread::get_id());
  // The two commands may finish in either order, so outcomes are matched by name, not by position.
  for (const auto& [name, outcome] : recorder.replies()) {
    if (name == "get_status") {
      EXPECT_TRUE(outcome.ok);
      EXPECT_TRUE(test::report_has(outcome.payload, {{"installedVersion", nullptr},
                                                     {"latestVersion", "2.0"},
                                                     {"status", "updateAvailable"}}));
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.payload, "no version installed");
    }
  }
}

// Saving a key waits for nothing: not for an update that holds the operation
// lock and the launcher lock mid-download, which goes on with the key it read.
TEST_F(DispatcherTest, SetInviteKeyAnswersWhileAnUpdateIsUnderWay) {
  ASSERT_TRUE(call("set_invite_key", R"({"key":"K-1"})").ok);
  const std::string archive = test::game_build("1.1.0", "Game").bytes();
  gate_.set_manifest({200, test::manifest_json("1.1.0", "0.1.0", "srv:1")});
  gate_.publish("Talvor-1.1.0.zip", archive, "1.1.0");
  gate_.hold_archives_after(16 * 1024);

  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder);
  ASSERT_TRUE(dispatcher.dispatch("update", "{}", recorder.reply_for("update")));
  // Progress means the download has begun, so the grant request with K-1 has already gone out.
  // Without this wait the new key could be stored before the update read the old one.
  ASSERT_TRUE(recorder.wait_for_progress(1));

  ASSERT_TRUE(dispatcher.dispatch("set_invite_key", R"({"key":" K-2 "})",
                                  recorder.reply_for("set_invite_key")));
  // The gate is still holding the archive, so a key command that waited for the update would run
  // into the timeout here.
  ASSERT_TRUE(recorder.wait_for_replies(1));
  const auto first = recorder.replies().at(0);
  EXPECT_EQ(first.first, "set_invite_key");
  EXPECT_TRUE(first.second.ok) << first.second.payload;
  EXPECT_EQ(read_invite_key(sandbox_.data_dir()), "K-2");

  gate_.release();
  ASSERT_TRUE(recorder.wait_for_replies(2));
  const auto second = recorder.replies().at(1);
  EXPECT_EQ(second.first, "update");
  EXPECT_TRUE(second.second.ok) << second.second.payload;
  ASSERT_EQ(gate_.grant_request_bodies().size(), 1u);
  EXPECT_EQ(gate_.grant_request_bodies()[0], R"({"key":"K-1","platform":"win64"})");
  // The finishing update must not write the key it started with back over the newer one.
  EXPECT_EQ(read_invite_key(sandbox_.data_dir()), "K-2");
}

TEST_F(DispatcherTest, LockTakersRunInArrivalOrderWhileStatusAnswersAtOnce) {
  ASSERT_TRUE(call("set_invite_key", R"({"key":"K-1"})").ok);
  // Far more than the gate lets through before it holds, whatever the sample
  // game's size in this build.
  std::uint64_t seed = 0x9e3779b97f4a7c15;
  // The padding is stored uncompressed, so its 256 KiB add their full size to the archive, well
  // beyond the 16 KiB the gate sends before holding.
  const std::string archive =
      test::game_build("1.1.0", "Game")
          .file("Game/padding.bin", test::noise(256 * 1024, seed), test::ZipBuilder::kStored)
          .bytes();
  ASSERT_GT(archive.size(), 64u * 1024u);
  gate_.set_manifest({200, test::manifest_json("1.1.0", "0.1.0", "srv:1")});
  gate_.publish("Talvor-1.1.0.zip", archive, "1.1.0");
  gate_.hold_archives_after(16 * 1024);

  Recorder recorder;
  Dispatcher dispatcher(context_, lock_, recorder);
  ASSERT_TRUE(dispatcher.dispatch("update", "{}", recorder.reply_for("update 1")));
  // The first piece has arrived: the update holds the lock mid-download.
  ASSERT_TRUE(recorder.wait_for_progress(1));

  ASSERT_TRUE(dispatcher.dispatch("get_status", "{}", recorder.reply_for("get_status")));
  ASSERT_TRUE(recorder.wait_for_replies(1));
  ASSERT_EQ(recorder.replies()[0].first, "get_status");
  EXPECT_NE(recorder.replies()[0].second.payload.find(R"("installedVersion":null)"),
            std::string::npos);

  // Both are dispatched before the gate is released, so they queue behind the first update and the
  // order of replies shows the order in which they got the lock.
  ASSERT_TRUE(dispatcher.dispatch("play", "{}", recorder.reply_for("play")));
  ASSERT_TRUE(dispatcher.dispatch("update", "{}", recorder.reply_for("update 2")));
  gate_.release();
  ASSERT_TRUE(recorder.wait_for_replies(4));

  const auto replies = recorder.replies();
  std::vector<std::string> order;
  for (const auto& reply : replies) order.push_back(reply.first);
  EXPECT_EQ(order, (std::vector<std::string>{"get_status", "update 1", "play", "update 2"}));
  for (const auto& [name, outcome] : replies) EXPECT_TRUE(outcome.ok) << name << outcome.payload;
  EXPECT_NE(replies[1].second.payload.find(R"("installedVersion":"1.1.0")"), std::string::npos);
  EXPECT_EQ(replies[2].second.payload, "null");
  // The second update found the game current and fetched nothing.
  EXPECT_EQ(replies[3].second.payload, replies[1].second.payload);
  // One grant and one archive request for two updates show that the second stopped before asking
  // for a download.
  EXPECT_EQ(gate_.count("POST /download"), 1u);
  EXPECT_EQ(gate_.count("GET /archives/Talvor-1.1.0.zip"), 1u);

  // Play waited for the update and started what it had installed.
  const test::GameReport game = sandbox_.wait_for_game();
  const fs::path folder = sandbox_.data_dir() / "versions/1.1.0/Game";
  EXPECT_EQ(game.argv, (std::vector<std::string>{(folder / "Talvor.exe").string(), "srv:1"}));
  EXPECT_EQ(game.cwd, folder.string());

  // Progress came piece by piece up to the announced length.
  const auto progress = recorder.progress();
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    // The rise is strict across all events, so a repeated count, or a second download starting
    // again from a low number, would fail here.
    EXPECT_GT(progress[i].downloaded, progress[i - 1].downloaded);
  }
  EXPECT_EQ(progress.back().downloaded, archive.size());
  EXPECT_EQ(progress.back().total, archive.size());
}

}  // namespace
}  // namespace talvor::app
