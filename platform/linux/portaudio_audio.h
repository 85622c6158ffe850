// The PortAudio host: real microphones over ALSA or PulseAudio. PortAudio converts to the
// requested sample format itself, so a device's default input configuration reports 32-bit
// float, its default sample rate and at most two channels.
#pragma once

#include "platform/audio.h"

namespace platform::audio {

// The process's PortAudio host; PortAudio is initialised on first use and stays so.
Host& portaudio_host();

}  // namespace platform::audio
