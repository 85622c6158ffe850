// Recording and transcript file commands.
#include "src/commands/handlers.h"

namespace commands {

Result<json> save_recording_wav(Call& /*call*/) { return not_built("save_recording_wav"); }

Result<json> cleanup_recordings(Call& /*call*/) { return not_built("cleanup_recordings"); }

Result<json> append_transcript(Call& /*call*/) { return not_built("append_transcript"); }

Result<json> read_recent_transcripts(Call& /*call*/) { return not_built("read_recent_transcripts"); }

Result<json> open_transcripts_folder(Call& /*call*/) { return not_built("open_transcripts_folder"); }

}  // namespace commands
