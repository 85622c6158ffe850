// Short synthesised cue tones of the main window: start, stop and cancel of a recording.
import { useAppStore } from "@/store/app-store";

let context: AudioContext | null = null;

/** The page's audio context, made at the first tone; none where the page has no audio. */
export function getAudioContext(): AudioContext | null {
  if (context) return context;
  if (typeof window === "undefined") return null;
  const scope = globalThis as {
    AudioContext?: typeof AudioContext;
    webkitAudioContext?: typeof AudioContext;
  };
  const Ctor = scope.AudioContext ?? scope.webkitAudioContext;
  if (!Ctor) return null;
  try {
    context = new Ctor();
  } catch {
    return null;
  }
  return context;
}

const peakGain = 0.6;

// Tones still sounding on the context. A running context keeps WebKit's audio threads waking
// hundreds of times a second even when silent, so it is suspended whenever the last tone ends
// and resumed by the next one.
let sounding = 0;

function resume(ctx: AudioContext): void {
  ctx.resume().catch((e: unknown) => console.warn("cue tone: audio resume failed:", e));
}

function toneStarted(ctx: AudioContext): void {
  sounding++;
  // Scheduled in the context's time, which stands still while suspended: the tone starts
  // when the context runs again.
  if (ctx.state === "suspended") resume(ctx);
}

function toneEnded(ctx: AudioContext): void {
  sounding = Math.max(0, sounding - 1);
  if (sounding > 0 || ctx.state !== "running") return;
  ctx.suspend().then(
    // A tone that came while the suspension was under way saw the context still running.
    () => {
      if (sounding > 0) resume(ctx);
    },
    (e: unknown) => console.warn("cue tone: audio suspend failed:", e),
  );
}

/** Gain 0 at t, linear rise to the peak in 5 ms, exponential fall to 0.0001 at t + duration. */
function applyCueEnvelope(gain: AudioParam, t: number, peak: number, duration: number): void {
  gain.setValueAtTime(0, t);
  gain.linearRampToValueAtTime(peak, t + 0.005);
  gain.exponentialRampToValueAtTime(0.0001, t + duration);
}

/**
 * One tone at the frequency (Hz) for the duration (s); a glide in cents moves the pitch
 * exponentially over the whole duration. Silent when sounds are off or the page has no audio.
 * The tone is made after the current task: making the audio context (at the first tone) takes
 * WebKit a few hundred milliseconds, which would otherwise hold up what the caller begins next
 * (the recorder's start after the start tone).
 */
export function playTone(
  frequency: number,
  duration: number,
  wave: OscillatorType = "sine",
  glideCents?: number,
): void {
  const { soundsEnabled, soundVolume } = useAppStore.getState();
  if (!soundsEnabled || !(soundVolume > 0)) return;
  const peak = Math.min(peakGain, soundVolume);
  setTimeout(() => sound(frequency, duration, wave, glideCents, peak), 0);
}

function sound(
  frequency: number,
  duration: number,
  wave: OscillatorType,
  glideCents: number | undefined,
  peak: number,
): void {
  const ctx = getAudioContext();
  if (!ctx) return;
  try {
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.type = wave;
    osc.connect(gain);
    gain.connect(ctx.destination);
    const t = ctx.currentTime;
    osc.frequency.setValueAtTime(frequency, t);
    if (glideCents !== undefined) {
      const target = Math.max(20, frequency * 2 ** (glideCents / 1200));
      osc.frequency.exponentialRampToValueAtTime(target, t + duration);
    }
    applyCueEnvelope(gain.gain, t, peak, duration);
    osc.onended = () => {
      osc.disconnect();
      gain.disconnect();
      toneEnded(ctx);
    };
    osc.start(t);
    osc.stop(t + duration + 0.05);
    toneStarted(ctx);
  } catch (e) {
    console.warn("cue tone failed:", e);
  }
}

export const playStartTone = () => playTone(880, 0.08);
export const playStopTone = () => playTone(523, 0.09);
export const playCancelTone = () => playTone(660, 0.18, "sine", -1200);
