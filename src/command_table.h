// The application's own commands: one table of names, kinds, argument signatures and handlers,
// and the dispatcher the shell calls for every command that is not a plug-in command.
#pragma once

#include <span>
#include <string_view>

#include "shell/app.h"
#include "shell/command.h"
#include "shell/schema.h"

namespace commands {

struct Call {
  shell::App& app;
  shell::Args args;
};

using Handler = shell::Result<shell::json> (*)(Call&);
using Prepare = void (*)(Call&);

enum class Kind { Sync, Async };

// What a command answers with, for the page's types: a schema (or null, when `or_null`), or
// else a type in the page's notation ("null", "string", "string[]", ...).
struct Returns {
  std::string_view type = "null";
  const shell::Schema* schema = nullptr;
  bool or_null = false;
};

struct CommandDef {
  std::string_view name;
  Kind kind;
  std::span<const shell::ArgSpec> args;
  Returns returns;
  Handler run;
  // Async commands: the prefix of the join failure ("paste join" gives "paste join: {e}").
  std::string_view join_label = {};
  // Async commands: work done by the task before the blocking job (none for most).
  Prepare prepare = nullptr;
};

// The 33 commands.
std::span<const CommandDef> table();

// Finds a command by its exact name (length first, then bytes).
const CommandDef* find(std::span<const CommandDef> table, std::string_view name);

// Runs a call against a table: false when the name is not in it (the shell then answers with
// its not-found error). Otherwise the call is answered exactly once: synchronous commands here,
// on the calling (main) thread; asynchronous ones on the blocking pool.
bool dispatch(std::span<const CommandDef> table, shell::App& app, shell::Invoke& call);

// The failure of a command whose implementation is not in this build.
shell::Result<shell::json> not_built(std::string_view command);

}  // namespace commands

// The shell's handler of own commands.
bool dispatch_command(shell::App& app, shell::Invoke& call);
