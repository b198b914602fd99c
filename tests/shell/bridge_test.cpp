/*
 * Tests how Bridge turns JSON messages from a page into command calls, listener changes and JSON
 * envelopes, with fakes for the host and the frontend. A message enters through handle_message,
 * the host answers it inline, from another thread, later or not at all, and the envelope comes
 * back through the callback passed with the message. Main-thread work collects in the fake
 * frontend's queue, so a test chooses when it happens by calling run_main and can check what is
 * pending before that. Events end as scripts, whose completion a test can hold back to check their
 * order against replies.
 */
#include "shell/bridge.h"
#include "shell/window_core.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvor::shell {
namespace {

// Stands in for the backend: jobs posted from any thread wait in a queue
// until the test, playing the main thread, runs them.
class FakeFrontend : public BridgeFrontend {
 public:
  void post_to_main(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // The engine is through with a script at once, unless the test holds it.
  void evaluate_script(const std::string& script, std::function<void()> done) override {
    scripts.push_back(script);
    if (hold_scripts) {
      evaluating.push_back(std::move(done));
    } else {
      done();
    }
  }
  // Drains the queue on the calling thread, including jobs that a running job adds, and returns
  // once it finds the queue empty.
  void run_main() {
    for (;;) {
      std::function<void()> job;
      {
        // The lock covers only the removal. The job runs after it is released, because a job that
        // posts another one would otherwise deadlock on this non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::vector<std::string> scripts;
  bool hold_scripts = false;
  // Completion callbacks of held scripts, in the order the scripts came. A test calls one by index
  // to say that this script has finished.
  std::vector<std::function<void()>> evaluating;

 private:
  // Guards jobs_ alone. The script lists have no lock, so evaluate_script has to stay on the
  // test's thread.
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

// The command name selects how the reply behaves, so one host covers inline, threaded, repeated,
// missing and malformed answers.
class RecordingHost : public CommandHost {
 public:
  bool invoke(std::string_view command, std::string_view args, CallReply reply) override {
    // Recorded before the name is looked at, so unknown commands show up in calls too.
    calls.push_back(std::string(command) + " " + std::string(args));
    if (command == "inline") {
      reply({true, "{\"a\":1}"});
    } else if (command == "worker") {
      // The reply is made on another thread, but the join ends that thread before invoke returns,
      // which keeps the tests deterministic.
      std::thread([reply] { reply({true, "[1,2]"}); }).join();
    } else if (command == "fails") {
      std::thread([reply] { reply({false, "it went \"wrong\"\n"}); }).join();
    } else if (command == "twice") {
      reply({true, "1"});
      // The second reply must have no effect: the test expects the value 1 and a single answer.
      reply({true, "2"});
    } else if (command == "empty") {
      reply({true, ""});
    } else if (command == "garbage") {
      reply({true, "{not json"});
    } else if (command == "keeps") {
      kept = std::move(reply);
    } else if (command == "drops") {
      // The reply goes away unanswered.
    } else {
      // False means that no such command exists; the bridge then answers "unknown command" with
      // the name.
      return false;
    }
    return true;
  }
  std::vector<std::string> calls;
  std::optional<CallReply> kept;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    bridge.set_host(host);
    // Invoke is not in this list and still works in the tests below; the list decides about the
    // other operations.
    bridge.set_permissions({{"event.listen", "event.unlisten"}});
    bridge.attach(&frontend);
  }

  // Sends one message and returns the envelope that answered it once the
  // main thread has run.
  std::string call(const std::string& body) {
    std::optional<std::string> answer;
    // The callback refers to a local variable, so it must not run after this method returns. Tests
    // whose reply comes later call handle_message themselves with a variable that lives long
    // enough.
    bridge.handle_message(body, [&answer](std::string envelope) {
      EXPECT_FALSE(answer.has_value()) << "answered twice";
      answer = std::move(envelope);
    });
    frontend.run_main();
    return answer.value_or("<no answer>");
  }
  // Builds a message with the valid token. The fields are raw JSON members without outer braces,
  // pasted in as they are, so the caller does the escaping.
  std::string message(const std::string& fields) {
    return "{\"token\":\"" + bridge.token() + "\"," + fields + "}";
  }

  // Members are destroyed in reverse order, so the bridge goes before the frontend and the host it
  // was given.
  RecordingHost host;
  FakeFrontend frontend;
  Bridge bridge;
};

TEST_F(BridgeTest, CommandsAnswerWithTheirResultOrErrorText) {
  const struct {
    const char* fields;
    const char* envelope;
  } cases[] = {
      {R"("op":"invoke","command":"inline","args":{"key":" k "})",
       R"({"ok":true,"value":{"a":1}})"},
      {R"("op":"invoke","command":"worker")", R"({"ok":true,"value":[1,2]})"},
      {R"("op":"invoke","command":"fails","args":{})",
       R"({"ok":false,"error":"it went \"wrong\"\n"})"},
      {R"("op":"invoke","command":"twice")", R"({"ok":true,"value":1})"},
      {R"("op":"invoke","command":"empty")", R"({"ok":true,"value":null})"},
      {R"("op":"invoke","command":"garbage")",
       R"({"ok":false,"error":"garbage answered malformed JSON"})"},
      {R"("op":"invoke","command":"drops")",
       R"({"ok":false,"error":"drops ended without an answer"})"},
      {R"("op":"invoke","command":"get_Status")",
       R"({"ok":false,"error":"unknown command: get_Status"})"},
      {R"("op":"invoke","command":"inline","args":[1])",
       R"({"ok":false,"error":"invalid arguments for inline: expected an object"})"},
      {R"("op":"invoke","command":"inline","args":"x")",
       R"({"ok":false,"error":"invalid arguments for inline: expected an object"})"},
      {R"("op":"invoke")",
       R"({"ok":false,"error":"malformed call from the page: no command name"})"},
      // Half a surrogate pair decodes to three bytes that are not UTF-8; the
      // name is quoted back with a replacement character for each.
      {R"("op":"invoke","command":"get\uDC00")",
       "{\"ok\":false,\"error\":\"unknown command: get\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {R"("op":"x\uDEEE")",
       "{\"ok\":false,\"error\":\"operation not permitted: "
       "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(message(c.fields)), c.envelope) << c.fields;
  // The arguments reach the host as compact JSON, with the spaces inside the string value kept.
  EXPECT_EQ(host.calls.front(), "inline {\"key\":\" k \"}");
  // A call that leaves out "args" reaches the host with an empty object.
  EXPECT_EQ(host.calls[1], "worker {}");
}

TEST_F(BridgeTest, ReplyFromAWorkerIsDeliveredOnTheMainThread) {
  std::optional<std::string> answer;
  bridge.handle_message(message(R"("op":"invoke","command":"keeps")"),
                        [&answer](std::string envelope) { answer = std::move(envelope); });
  // The host is invoked inside handle_message itself, so the reply is there before run_main is
  // called.
  ASSERT_TRUE(host.kept.has_value());
  std::thread([reply = *host.kept] { reply({true, "\"done\""}); }).join();
  EXPECT_FALSE(answer.has_value());  // not on the worker
  frontend.run_main();
  EXPECT_EQ(answer, R"({"ok":true,"value":"done"})");
}

TEST_F(BridgeTest, AfterTheWindowIsGoneLateAnswersAndEventsAreDropped) {
  bool answered = false;
  bridge.handle_message(message(R"("op":"invoke","command":"keeps")"),
                        [&answered](std::string) { answered = true; });
  // Without a listener the emit below would produce no script anyway, and the last check would
  // prove nothing.
  call(message(R"("op":"event.listen","event":"tick")"));
  bridge.attach(nullptr);  // the window closed; the frontend may be destroyed now
  std::thread([this, reply = *host.kept] {
    reply({true, "1"});
    bridge.emit("tick", "1");
  }).join();
  // Draining the queue gives a wrongly posted job the chance to show itself before the checks.
  frontend.run_main();
  EXPECT_FALSE(answered);
  EXPECT_TRUE(frontend.scripts.empty());
}

TEST_F(BridgeTest, RefusesCallsWithoutTheTokenAndMalformedMessages) {
  // A missing token, a wrong one and one that is not a string all get this same text. Input that
  // does not parse, or is not an object, gets the "malformed call" text instead.
  const std::string refused =
      R"({"ok":false,"error":"call refused: it did not come from the launcher's page"})";
  EXPECT_EQ(call(R"({"op":"invoke","command":"inline"})"), refused);
  EXPECT_EQ(call(R"({"token":"guess","op":"invoke","command":"inline"})"), refused);
  EXPECT_EQ(call(R"({"token":42,"op":"invoke","command":"inline"})"), refused);
  EXPECT_EQ(call("not json"), R"({"ok":false,"error":"malformed call from the page"})");
  EXPECT_EQ(call("[]"), R"({"ok":false,"error":"malformed call from the page"})");
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeTest, OnlyPermittedOperationsRun) {
  EXPECT_EQ(call(message(R"("op":"window.close")")),
            R"({"ok":false,"error":"operation not permitted: window.close"})");
  EXPECT_EQ(call(message(R"("op":"event.emit","event":"x")")),
            R"({"ok":false,"error":"operation not permitted: event.emit"})");
  // Replaces the fixture's list instead of adding to it: event.listen was permitted until here and
  // is now refused.
  bridge.set_permissions({});
  EXPECT_EQ(call(message(R"("op":"event.listen","event":"tick")")),
            R"({"ok":false,"error":"operation not permitted: event.listen"})");
}

TEST_F(BridgeTest, EventsReachOnlyRegisteredListenersInOrder) {
  bridge.emit("tick", "{\"n\":0}");  // nobody listens yet
  frontend.run_main();
  EXPECT_TRUE(frontend.scripts.empty());

  // Listener ids count up across event names: "tick" gets 1 and "other" gets 2.
  EXPECT_EQ(call(message(R"("op":"event.listen","event":"tick")")), R"({"ok":true,"value":1})");
  EXPECT_EQ(call(message(R"("op":"event.listen","event":"other")")), R"({"ok":true,"value":2})");
  // All four events are emitted before the main thread runs, so they gather into one batch.
  // "unheard" has no listener and is left out of it.
  std::thread([this] {
    bridge.emit("tick", "{\"n\":1}");
    bridge.emit("unheard", "{}");
    bridge.emit("tick", "{\"n\":2}");
    bridge.emit("other", "null");
  }).join();
  frontend.run_main();
  ASSERT_EQ(frontend.scripts.size(), 1u);  // one delivery for the whole batch
  EXPECT_NE(frontend.scripts[0].find(R"([["tick",{"n":1}],["tick",{"n":2}],["other",null]])"),
            std::string::npos)
      << frontend.scripts[0];

  EXPECT_EQ(call(message(R"("op":"event.unlisten","event":"tick","id":1)")),
            R"({"ok":true,"value":null})");
  bridge.emit("tick", "{\"n\":3}");
  frontend.run_main();
  // Still the one script from before: listener 1 was the only one for "tick".
  EXPECT_EQ(frontend.scripts.size(), 1u);

  // A listener is removed only under its own event name.
  EXPECT_EQ(call(message(R"("op":"event.unlisten","event":"tick","id":2)")),
            R"({"ok":true,"value":null})");
  // Id 2 belongs to "other", so the mismatched unlisten above answered ok but removed nothing, and
  // this event still makes a second script.
  bridge.emit("other", "1");
  frontend.run_main();
  EXPECT_EQ(frontend.scripts.size(), 2u);

  EXPECT_EQ(call(message(R"("op":"event.unlisten","event":"other")")),
            R"({"ok":false,"error":"malformed call from the page: no listener id"})");
  EXPECT_EQ(call(message(R"("op":"event.listen")")),
            R"({"ok":false,"error":"malformed call from the page: no event name"})");
}

TEST_F(BridgeTest, ANewDocumentStartsWithoutListeners) {
  call(message(R"("op":"event.listen","event":"tick")"));
  bridge.document_changed();
  bridge.emit("tick", "1");
  frontend.run_main();
  EXPECT_TRUE(frontend.scripts.empty());
}

TEST_F(BridgeTest, AReplyWaitsForTheEventsStillBeingDelivered) {
  frontend.hold_scripts = true;
  call(message(R"("op":"event.listen","event":"tick")"));
  std::vector<std::string> seen;
  bridge.handle_message(message(R"("op":"invoke","command":"keeps")"),
                        [&seen](std::string envelope) { seen.push_back(envelope); });
  // The event is emitted before the reply, so the page has to see them in that order.
  std::thread([this, reply = *host.kept] {
    bridge.emit("tick", "1");
    reply({true, "\"done\""});
  }).join();
  frontend.run_main();
  ASSERT_EQ(frontend.evaluating.size(), 1u);
  EXPECT_TRUE(seen.empty());  // the event's script has not run yet
  // A second batch in flight holds the reply as well.
  bridge.emit("tick", "2");
  frontend.run_main();
  ASSERT_EQ(frontend.evaluating.size(), 2u);
  // Finishing the first script is not enough, since the second is still in flight; the reply
  // arrives when evaluating[1] completes.
  frontend.evaluating[0]();
  EXPECT_TRUE(seen.empty());
  frontend.evaluating[1]();
  EXPECT_EQ(seen, std::vector<std::string>{R"({"ok":true,"value":"done"})"});
  // With nothing in flight a reply goes at once.
  bridge.handle_message(message(R"("op":"event.listen","event":"x")"),
                        [&seen](std::string envelope) { seen.push_back(envelope); });
  // The count goes from 1 to 2 without a run_main call in between.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BridgeTest, CallsFromAnotherDocumentAreRefusedBeforeTheBridgeSeesThem) {
  AppContext context;
  context.window.content = "index.html";
  const WindowCore core(context, RunOptions{}, "http://talvor.localhost");
  const std::string refused =
      R"({"ok":false,"error":"call refused: it did not come from the launcher's page"})";
  // Each message carries the valid token, so the document address alone decides. The second
  // address begins with the launcher's origin as text but names another host, so comparing
  // prefixes would wrongly accept it.
  const struct {
    const char* document;
    bool accepted;
  } cases[] = {
      {"http://talvor.localhost/index.html", true},
      {"http://talvor.localhost.example.com/", false},
      {"https://example.com/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    host.calls.clear();
    std::optional<std::string> answer;
    core.handle_call(bridge, c.document, message(R"("op":"invoke","command":"inline")"),
                     [&answer](std::string envelope) { answer = std::move(envelope); });
    frontend.run_main();
    EXPECT_EQ(host.calls.size(), c.accepted ? 1u : 0u) << c.document;
    // Refused calls are answered as well, so the optional holds a value in each case.
    EXPECT_EQ(*answer, c.accepted ? R"({"ok":true,"value":{"a":1}})" : refused) << c.document;
  }
}

// Each bridge makes its own token of 32 characters, so a token taken from one bridge does not
// match another.
TEST(BridgeTokens, AreRandomPerBridge) {
  Bridge a, b;
  EXPECT_EQ(a.token().size(), 32u);
  EXPECT_NE(a.token(), b.token());
}

}  // namespace
}  // namespace talvor::shell
