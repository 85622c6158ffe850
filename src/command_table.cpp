/*
 * Routes a call by name to its handler through one constant table of argument signatures, answer
 * types and execution kinds. A call must find its row and pass the argument check before a handler
 * sees it. Synchronous handlers then run in place under run_guarded, while asynchronous ones run
 * as a pool task that carries its own arguments and turns exceptions into rejections. A name that
 * is not in the table is left unanswered, so that the caller can deal with it.
 */
#include "src/command_table.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <exception>

#include "src/audio.h"
#include "src/commands/handlers.h"
#include "src/commands/norik.h"
#include "src/frontmost.h"
#include "src/log_targets.h"
#include "src/paste.h"
#include "src/sidecar.h"
#include "src/system.h"

namespace commands {
namespace {

using shell::ArgSpec;
using shell::ArgType;
using enum Kind;

// The handlers fetch arguments by these same strings, so a name changed here must also change in
// the handler. Optional entries are read with opt_str, which lets the handler see that they were
// left out.
constexpr ArgSpec kPasteText[] = {{"text", ArgType::String},
                                  {"mode", ArgType::String, shell::kOptional},
                                  {"frontmostPressed", ArgType::String, shell::kOptional}};
constexpr ArgSpec kText[] = {{"text", ArgType::String}};
constexpr ArgSpec kName[] = {{"name", ArgType::String}};
// Unlike kName, this signature accepts a call without the name; set_input_device relies on that.
constexpr ArgSpec kOptName[] = {{"name", ArgType::String, shell::kOptional}};
constexpr ArgSpec kNameValue[] = {{"name", ArgType::String}, {"value", ArgType::String}};
constexpr ArgSpec kSaveWav[] = {
    {"pcmBase64", ArgType::String}, {"sampleRate", ArgType::U32}, {"channels", ArgType::U16}};
constexpr ArgSpec kRetention[] = {{"retention", ArgType::String}};
constexpr ArgSpec kShortcut[] = {{"shortcut", ArgType::String}};
// Only the outer argument is declared here. The fields inside the record have their own list,
// kRequestFields, applied by decode_norik_request.
constexpr ArgSpec kRequest[] = {{"request", ArgType::Record}};
constexpr ArgSpec kOverlayVisible[] = {
    {"visible", ArgType::Bool}, {"reposition", ArgType::Bool}, {"bottomMargin", ArgType::Float64}};
constexpr ArgSpec kBottomMargin[] = {{"bottomMargin", ArgType::Float64}};
constexpr ArgSpec kTranscript[] = {{"dateStr", ArgType::String},
                                   {"timeStr", ArgType::String},
                                   {"appName", ArgType::String},
                                   {"text", ArgType::String}};
constexpr ArgSpec kDays[] = {{"days", ArgType::U64}};

// Keeps the default type "null", for commands that report only success or failure.
constexpr Returns kNull{};
constexpr Returns kString{"string"};
// Null is a normal answer here, not a failure: capture_selection gives it when there is no text to
// return.
constexpr Returns kOptString{"string | null"};
constexpr Returns kStrings{"string[]"};
// These field names must match the keys that describe_input_devices writes, since nothing ties the
// two together at compile time.
constexpr Returns kDeviceDescriptions{"{ name: string; description: string }[]"};
constexpr Returns kTargetOs{R"("macos" | "windows" | "linux")"};
constexpr Returns kPasteOutcome{.schema = &paste::kPasteOutcomeSchema};
// or_null is needed because frontmost_app answers null when no application is found.
constexpr Returns kOptFrontmost{.schema = &frontmost::kFrontmostAppSchema, .or_null = true};
constexpr Returns kRecording{.schema = &audio::kRecordingResultSchema};
constexpr Returns kLoopback{.schema = &kLoopbackResultSchema};
constexpr Returns kBackend{.schema = &sidecar::kBackendInfoSchema};
constexpr Returns kSystem{.schema = &kSystemInfoSchema};

// Rows are filled by position: name, kind, arguments, answer, handler, then the join label and the
// prepare step. An asynchronous row needs a label, since dispatch puts it before the text of an
// exception. The array size must follow the number of rows: too many rows do not compile, while
// too few leave a blank entry with a null handler.
const std::array<CommandDef, 34> kTable = {{
    {"paste_text", Async, kPasteText, kPasteOutcome, paste_text, "paste join"},
    {"copy_last_to_clipboard", Async, kText, kNull, copy_last_to_clipboard,
     "copy_last_to_clipboard join"},
    {"read_clipboard", Sync, {}, kString, read_clipboard},
    {"capture_selection", Async, {}, kOptString, capture_selection, "capture_selection join"},
    {"frontmost_app", Sync, {}, kOptFrontmost, frontmost_app},
    {"start_recording", Sync, {}, kNull, start_recording},
    {"stop_recording", Async, {}, kRecording, stop_recording, "stop_recording join"},
    {"list_input_devices", Sync, {}, kStrings, list_input_devices},
    {"describe_input_devices", Sync, {}, kDeviceDescriptions, describe_input_devices},
    {"set_input_device", Sync, kOptName, kNull, set_input_device},
    {"save_recording_wav", Sync, kSaveWav, kString, save_recording_wav},
    {"cleanup_recordings", Sync, kRetention, kStrings, cleanup_recordings},
    {"register_ptt_hotkey", Sync, kShortcut, kString, register_ptt_hotkey},
    {"unregister_ptt_hotkey", Sync, {}, kNull, unregister_ptt_hotkey},
    {"register_copy_hotkey", Sync, kShortcut, kString, register_copy_hotkey},
    {"register_command_hotkey", Sync, kShortcut, kString, register_command_hotkey},
    {"unregister_command_hotkey", Sync, {}, kNull, unregister_command_hotkey},
    {"enable_modifier_listener", Sync, {}, kNull, enable_modifier_listener},
    {"secret_get", Async, kName, kOptString, secret_get, "secret_get join"},
    {"secret_set", Async, kNameValue, kNull, secret_set, "secret_set join"},
    {"secret_delete", Async, kName, kNull, secret_delete, "secret_delete join"},
    {"norik_loopback_authorize", Async, kRequest, kLoopback, norik_loopback_authorize,
     "norik_loopback_authorize join", prepare_norik_loopback_authorize},
    {"norik_cancel_loopback", Sync, {}, kNull, norik_cancel_loopback},
    {"set_overlay_visible", Sync, kOverlayVisible, kNull, set_overlay_visible},
    {"reposition_overlay", Sync, kBottomMargin, kNull, reposition_overlay},
    {"append_transcript", Sync, kTranscript, kNull, append_transcript},
    {"read_recent_transcripts", Sync, kDays, kStrings, read_recent_transcripts},
    {"open_transcripts_folder", Sync, {}, kNull, open_transcripts_folder},
    {"backend_info", Sync, {}, kBackend, backend_info},
    {"target_os", Sync, {}, kTargetOs, target_os},
    {"system_info", Sync, {}, kSystem, system_info},
    // The openers wait for the tool (xdg-open may try browser after browser): off the main thread.
    {"open_microphone_settings", Async, {}, kNull, open_microphone_settings, "open settings join"},
    {"open_accessibility_settings",
     Async,
     {},
     kNull,
     open_accessibility_settings,
     "open settings join"},
    {"open_input_monitoring_settings",
     Async,
     {},
     kNull,
     open_input_monitoring_settings,
     "open settings join"},
}};

// Runs a handler; an exception (a programming error such as unmanaged state) becomes the
// failure text instead of escaping into the event loop or a pool thread.
shell::Result<shell::json> run_guarded(const CommandDef& def, Call& call) {
  // Used for synchronous commands only; asynchronous ones are caught inside their task. A handler
  // that returns a failure passes through unchanged, and only a thrown exception gets the command
  // name in front, as in "start_recording: reason".
  try {
    return def.run(call);
  } catch (const std::exception& e) {
    core_log::lib()->error("command {} failed: {}", def.name, e.what());
    return shell::fail(fmt::format("{}: {}", def.name, e.what()));
  }
}

}  // namespace

std::span<const CommandDef> table() { return kTable; }

// A linear scan in which the first match wins. The result points into the table passed in, so it
// is valid only as long as that storage is.
const CommandDef* find(std::span<const CommandDef> table, std::string_view name) {
  for (const auto& def : table) {
    // Comparing lengths first keeps memcmp from reading past the shorter name, and stops a prefix
    // from matching.
    if (def.name.size() == name.size() &&
        std::memcmp(def.name.data(), name.data(), name.size()) == 0)
      return &def;
  }
  return nullptr;
}

// The return value tells whether the name was known, not whether the command succeeded.
bool dispatch(std::span<const CommandDef> table, shell::App& app, shell::Invoke& call) {
  const CommandDef* def = find(table, call.command);
  if (!def) return false;
  // The check comes before the choice of kind, so both kinds of handler can read their declared
  // arguments without testing for them. A refused call still returns true because it has been
  // answered.
  if (auto ok = shell::check_args(def->name, def->args, call.args); !ok) {
    call.responder.reject(ok.error());
    return true;
  }
  if (def->kind == Kind::Sync) {
    // The handler finishes before dispatch returns, so the arguments can stay in the caller's
    // object. The asynchronous branch moves them out instead, and call.args must not be used after
    // that.
    Call c{app, shell::Args(call.args)};
    call.responder.answer(run_guarded(*def, c));
    return true;
  }
  // Asynchronous: the task owns its arguments; the answer goes out from the pool thread.
  app.pool().spawn([def, &app, args = std::move(call.args), responder = call.responder]() {
    // This runs after dispatch may have returned. The task holds def as a pointer and app by
    // reference, so the table and the application must both outlive it.
    Call c{app, shell::Args(args)};
    try {
      // prepare shares the same Call and the same try block, so an exception from it rejects the
      // call and the handler is not run.
      if (def->prepare) def->prepare(c);
      responder.answer(def->run(c));
    } catch (const std::exception& e) {
      // The label replaces the command name used by run_guarded: paste_text reports "paste join:
      // reason".
      responder.reject(fmt::format("{}: {}", def->join_label, e.what()));
    } catch (...) {
      // Something thrown that is not a std::exception has no text to pass on, but the page still
      // needs an answer.
      responder.reject(fmt::format("{}: task panicked", def->join_label));
    }
  });
  return true;
}

// Gives a handler a ready failure naming the command, so the page gets an ordinary rejection
// instead of a not-found error.
shell::Result<shell::json> not_built(std::string_view command) {
  return shell::fail(fmt::format("{} is not available in this build", command));
}

}  // namespace commands

// Binds the general dispatcher to the application's table; dispatch itself takes the table as a
// parameter and works with another one too.
bool dispatch_command(shell::App& app, shell::Invoke& call) {
  return commands::dispatch(commands::table(), app, call);
}
