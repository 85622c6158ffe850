// The handlers of the command table, one per command. Each reads its (already checked)
// arguments, takes its injected state from the application and calls its module.
#pragma once

#include "src/command_table.h"

namespace commands {

using shell::json;
using shell::Result;

// Text insertion and context capture
Result<json> paste_text(Call& call);
Result<json> copy_last_to_clipboard(Call& call);
Result<json> read_clipboard(Call& call);
Result<json> capture_selection(Call& call);
Result<json> frontmost_app(Call& call);
// Recorder
Result<json> start_recording(Call& call);
Result<json> stop_recording(Call& call);
Result<json> list_input_devices(Call& call);
Result<json> describe_input_devices(Call& call);
Result<json> set_input_device(Call& call);
// Recording and transcript files
Result<json> save_recording_wav(Call& call);
Result<json> cleanup_recordings(Call& call);
Result<json> append_transcript(Call& call);
Result<json> read_recent_transcripts(Call& call);
Result<json> open_transcripts_folder(Call& call);
// Hot keys
Result<json> register_ptt_hotkey(Call& call);
Result<json> unregister_ptt_hotkey(Call& call);
Result<json> register_copy_hotkey(Call& call);
Result<json> register_command_hotkey(Call& call);
Result<json> unregister_command_hotkey(Call& call);
Result<json> enable_modifier_listener(Call& call);
// Secrets and sign-in
Result<json> secret_get(Call& call);
Result<json> secret_set(Call& call);
Result<json> secret_delete(Call& call);
void prepare_norik_loopback_authorize(Call& call);
Result<json> norik_loopback_authorize(Call& call);
Result<json> norik_cancel_loopback(Call& call);
// Overlay
Result<json> set_overlay_visible(Call& call);
Result<json> reposition_overlay(Call& call);
// Local backend
Result<json> backend_info(Call& call);
// System
Result<json> target_os(Call& call);
Result<json> system_info(Call& call);
Result<json> open_microphone_settings(Call& call);
Result<json> open_accessibility_settings(Call& call);
Result<json> open_input_monitoring_settings(Call& call);

}  // namespace commands
