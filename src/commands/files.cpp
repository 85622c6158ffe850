// Recording and transcript file commands.
#include "src/commands/handlers.h"
#include "src/recordings.h"
#include "src/transcripts.h"

namespace commands {

Result<json> save_recording_wav(Call& call) {
  // The getters follow the types in kSaveWav, u32 for the rate and u16 for the channels, so both
  // places must change together. The samples are passed on still encoded.
  auto path = recordings::save_wav(call.app, call.args.str("pcmBase64"),
                                   call.args.u32("sampleRate"), call.args.u16("channels"));
  if (!path) return shell::fail(path.error());
  return json(*path);
}

Result<json> cleanup_recordings(Call& call) {
  // The retention word is passed on as it came, so its meaning is settled in cleanup.
  auto removed = recordings::cleanup(call.app, call.args.str("retention"));
  if (!removed) return shell::fail(removed.error());
  return json(*removed);
}

Result<json> append_transcript(Call& call) {
  // All four values are strings, so two swapped arguments would still compile; keep the order.
  auto s = transcripts::append(call.app, call.args.str("dateStr"), call.args.str("timeStr"),
                               call.args.str("appName"), call.args.str("text"));
  if (!s) return shell::fail(s.error());
  return json(nullptr);
}

Result<json> read_recent_transcripts(Call& call) {
  // Read as u64 to match kDays.
  auto texts = transcripts::read_recent(call.app, call.args.u64("days"));
  if (!texts) return shell::fail(texts.error());
  return json(*texts);
}

Result<json> open_transcripts_folder(Call& call) {
  auto s = transcripts::open_folder(call.app);
  if (!s) return shell::fail(s.error());
  return json(nullptr);
}

}  // namespace commands
