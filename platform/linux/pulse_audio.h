// The sound server's capture sources through libpulse: PulseAudio itself, or PipeWire through
// its PulseAudio interface (pipewire-pulse). A device is a source, named by the server's stable
// name ("alsa_input.usb-Logitech_Headset-00.analog-stereo") and described as the server
// describes it ("Logitech Headset Analog Stereo"); a stream records at the source's own rate
// and format (32-bit float), so that the server resamples nothing. Sinks' monitors are sources
// too, recordable by name, but not listed for the user.
#pragma once

#include <memory>

#include "platform/audio.h"

namespace platform::audio {

// The server's sources while a sound server answers (asked at each call: one started or stopped
// since is seen), else `without_server`'s devices (ALSA's, through PortAudio). Any thread.
std::shared_ptr<Host> make_sound_server_host(std::shared_ptr<Host> without_server);

}  // namespace platform::audio
