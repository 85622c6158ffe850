/*
 * Delivers a call's answer through a channel shared by all copies of its responder.
 */
#include "shell/command.h"

namespace shell {

Responder::Responder(Sink sink) : channel_(std::make_shared<Channel>()) {
  channel_->sink = std::move(sink);
}

void Responder::answer(Result<json> result) const {
  // The atomic exchange lets one of several racing answers through; a default-made responder drops
  // its answer.
  if (!channel_ || channel_->used.exchange(true)) return;
  if (channel_->sink) channel_->sink(std::move(result));
}

bool Responder::answered() const { return channel_ && channel_->used.load(); }

bool accept_args(const Invoke& call, std::span<const ArgSpec> specs) {
  auto ok = check_args(call.command, specs, call.args);
  if (!ok) call.responder.reject(ok.error());
  return bool(ok);
}

}  // namespace shell
