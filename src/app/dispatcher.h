#pragma once

#include "app/commands.h"
#include "app/context.h"
#include "runtime/op_lock.h"

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace talvor::app {

// What a command answers: the JSON text of its result, or its one error text.
struct CommandOutcome {
  bool ok = false;
  std::string payload;
};
using CommandReply = std::function<void(CommandOutcome)>;

// Where set_invite_key runs: as a task on the workers, for a key store that
// may wait for the user (a keyring's unlock prompt), or to completion on the
// caller's thread, for one that never does.
enum class KeyStoring { on_workers, inline_on_caller };

// Routes a page call by exact command name. Every command starts a task on
// the runtime's workers and replies from there when it ends (the caller moves
// the reply to its own thread if it needs to); only malformed arguments of
// set_invite_key, and set_invite_key itself when it is stored inline, are
// answered before dispatch returns. Returns false, without replying, for any
// other name.
//
// update and play reach the OpLock in the order they were dispatched; an
// update whose key is sealed first has its keyring unlocked (which may wait
// for the player's answer to a prompt) and queues for the lock after that.
// get_status and set_invite_key take no lock and answer while an update runs.
// The context, the lock and the emitter must outlive every task the
// dispatcher started.
class Dispatcher {
 public:
  Dispatcher(const Context& context, runtime::OpLock& lock, ProgressEmitter& emitter,
             KeyStoring key_storing = KeyStoring::on_workers);
  bool dispatch(std::string_view command, std::string_view args_json, CommandReply reply);

 private:
  const Context& context_;
  runtime::OpLock& lock_;
  ProgressEmitter& emitter_;
  KeyStoring key_storing_;
  // Both lock-taking commands start on this strand: each runs up to its wait
  // for the lock before the next one starts, which keeps arrival order.
  asio::strand<asio::any_io_executor> ordered_;
};

}  // namespace talvor::app
