// Keychain and sign-in commands. All but norik_cancel_loopback run on the blocking pool (the
// dispatcher's asynchronous kind). Values are never logged.
#include "src/secrets.h"

#include "src/commands/handlers.h"
#include "src/commands/norik.h"

namespace commands {

Result<json> secret_get(Call& call) {
  auto value = secrets::imp::get(call.args.str("name"));
  if (!value) return shell::fail(value.error());
  if (!*value) return json(nullptr);
  return json(std::move(**value));
}

Result<json> secret_set(Call& call) {
  if (auto done = secrets::imp::set(call.args.str("name"), call.args.str("value")); !done)
    return shell::fail(done.error());
  return json(nullptr);
}

Result<json> secret_delete(Call& call) {
  if (auto done = secrets::imp::delete_(call.args.str("name")); !done)
    return shell::fail(done.error());
  return json(nullptr);
}

Result<json> norik_loopback_authorize(Call& call) {
  auto request = decode_norik_request(call.args.record("request"));
  if (!request) return shell::fail(request.error());
  auto result = run_norik_loopback_authorize(call.app, *request, call.app.state<NorikAuthCancel>());
  if (!result) return shell::fail(result.error());
  return to_json(*result);
}

// A sign-in starts with the flag cleared, so a cancel from an earlier one has no effect.
void prepare_norik_loopback_authorize(Call& call) {
  call.app.state<NorikAuthCancel>().cancelled.store(false);
}

Result<json> norik_cancel_loopback(Call& call) {
  call.app.state<NorikAuthCancel>().cancelled.store(true);
  return json(nullptr);
}

}  // namespace commands
