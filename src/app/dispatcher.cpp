#include "app/dispatcher.h"

#include "app/fault_text.h"
#include "app/invite_key.h"
#include "platform/secret.h"
#include "runtime/runtime.h"

#include <rapidjson/document.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <exception>

namespace talvor::app {
namespace {

CommandOutcome failure(std::string text) {
  return {false, std::move(text)};
}

// The key itself never appears in these texts: they may end up on a screen
// or in a terminal's scroll-back.
std::string invalid_key_argument(std::string_view why) {
  return "invalid args `key` for command `set_invite_key`: " + std::string(why);
}

// The shell's argument check: the key string, or the text of the refusal.
std::expected<std::string, std::string> key_argument(std::string_view args_json) {
  rapidjson::Document args;
  args.Parse(args_json.data(), args_json.size());
  if (args.HasParseError() || !args.IsObject()) {
    return std::unexpected(invalid_key_argument("the arguments are not a JSON object"));
  }
  const auto key = args.FindMember("key");
  if (key == args.MemberEnd()) {
    return std::unexpected(invalid_key_argument("missing required key `key`"));
  }
  if (!key->value.IsString()) return std::unexpected(invalid_key_argument("expected a string"));
  std::string text(key->value.GetString(), key->value.GetStringLength());
  // The parsed document's copy of the key goes before its memory is reused.
  platform::wipe(const_cast<char*>(key->value.GetString()), key->value.GetStringLength());
  return text;
}

// Each task owns its reply and answers exactly once, also when something
// below throws.
asio::awaitable<void> run_get_status(const Context& context, CommandReply reply) {
  CommandOutcome outcome;
  try {
    auto report = co_await get_status(context);
    outcome = report ? CommandOutcome{true, to_json(*report)} : failure(std::move(report.error()));
  } catch (const std::exception& fault) {
    outcome = failure(fault_text(fault));
  }
  reply(std::move(outcome));
}

asio::awaitable<void> run_update(const Context& context, runtime::OpLock& lock,
                                 ProgressEmitter& emitter, CommandReply reply) {
  CommandOutcome outcome;
  try {
    // A sealed key behind a locked keyring is unlocked now, before the
    // update takes any lock: the keyring's prompt may wait for the player,
    // and nothing else may wait behind it. The update itself reads the key
    // without a prompt and finds none if the unlock was refused.
    if (context.data_dir && invite_key_is_sealed(*context.data_dir)) {
      auto job = [dir = *context.data_dir] { unlock_invite_key(dir); };
      co_await runtime::run_blocking(context.blocking, std::move(job));
    }
    auto report = co_await update(context, lock, emitter);
    outcome = report ? CommandOutcome{true, to_json(*report)} : failure(std::move(report.error()));
  } catch (const std::exception& fault) {
    outcome = failure(fault_text(fault));
  }
  reply(std::move(outcome));
}

asio::awaitable<void> run_set_invite_key(const Context& context, std::string key,
                                         CommandReply reply) {
  CommandOutcome outcome;
  try {
    auto stored = co_await set_invite_key(context, std::move(key));
    outcome = stored ? CommandOutcome{true, "null"} : failure(std::move(stored.error()));
  } catch (const std::exception& fault) {
    outcome = failure(fault_text(fault));
  }
  reply(std::move(outcome));
}

asio::awaitable<void> run_play(const Context& context, runtime::OpLock& lock, CommandReply reply) {
  CommandOutcome outcome;
  try {
    auto started = co_await play(context, lock);
    outcome = started ? CommandOutcome{true, "null"} : failure(std::move(started.error()));
  } catch (const std::exception& fault) {
    outcome = failure(fault_text(fault));
  }
  reply(std::move(outcome));
}

}  // namespace

Dispatcher::Dispatcher(const Context& context, runtime::OpLock& lock, ProgressEmitter& emitter,
                       KeyStoring key_storing)
    : context_(context),
      lock_(lock),
      emitter_(emitter),
      key_storing_(key_storing),
      ordered_(asio::make_strand(runtime::Runtime::global().workers())) {}

bool Dispatcher::dispatch(std::string_view command, std::string_view args_json,
                          CommandReply reply) {
  if (command == "set_invite_key") {
    // Malformed arguments are refused at once. Storing the key takes no
    // lock, and so answers while an update or a game start is under way.
    auto key = key_argument(args_json);
    if (!key) {
      reply(failure(std::move(key.error())));
      return true;
    }
    if (key_storing_ == KeyStoring::inline_on_caller) {
      CommandOutcome outcome;
      try {
        auto stored = set_invite_key(context_, std::string_view(*key));
        outcome = stored ? CommandOutcome{true, "null"} : failure(std::move(stored.error()));
      } catch (const std::exception& fault) {
        outcome = failure(fault_text(fault));
      }
      platform::wipe(key->data(), key->size());
      reply(std::move(outcome));
      return true;
    }
    // A keyring may prompt: the key is stored by a task.
    asio::co_spawn(runtime::Runtime::global().workers(),
                   run_set_invite_key(context_, std::move(*key), std::move(reply)), asio::detached);
    return true;
  }
  if (command == "get_status") {
    asio::co_spawn(runtime::Runtime::global().workers(), run_get_status(context_, std::move(reply)),
                   asio::detached);
    return true;
  }
  if (command == "update") {
    asio::co_spawn(ordered_, run_update(context_, lock_, emitter_, std::move(reply)),
                   asio::detached);
    return true;
  }
  if (command == "play") {
    asio::co_spawn(ordered_, run_play(context_, lock_, std::move(reply)), asio::detached);
    return true;
  }
  return false;
}

}  // namespace talvor::app
