import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Call = [string, ...unknown[]];

/** A Web Audio context that records what a tone does with its nodes. */
function fakeAudio() {
  const log: Call[] = [];
  const param = (name: string) => ({
    setValueAtTime: (v: number, t: number) => log.push([`${name}.set`, v, t]),
    linearRampToValueAtTime: (v: number, t: number) => log.push([`${name}.linear`, v, t]),
    exponentialRampToValueAtTime: (v: number, t: number) => log.push([`${name}.exp`, v, t]),
  });
  const made = vi.fn();
  // What the context was asked to do with its state, in order; and the tones still sounding.
  const states: string[] = [];
  const sounding: { onended: (() => void) | null }[] = [];
  class Ctx {
    currentTime = 2;
    destination = {};
    state: AudioContextState = "running";
    constructor() {
      made();
    }
    resume() {
      states.push("resume");
      this.state = "running";
      return Promise.resolve();
    }
    suspend() {
      states.push("suspend");
      // The state changes once the suspension has happened, as WebKit does it.
      return Promise.resolve().then(() => (this.state = "suspended"));
    }
    createOscillator() {
      const osc = {
        type: "",
        frequency: param("freq"),
        onended: null as (() => void) | null,
        connect: () => {},
        disconnect: () => {},
        start: (t: number) => log.push(["start", t]),
        stop: (t: number) => log.push(["stop", t]),
      };
      sounding.push(osc);
      return osc;
    }
    createGain() {
      return { gain: param("gain"), connect: () => {}, disconnect: () => {} };
    }
  }
  // Ends the oldest tone still sounding, as the context does after its stop time.
  const end = () => sounding.shift()?.onended?.();
  return { log, made, Ctx, states, end };
}

// Lets the context's pending state changes settle.
async function settle() {
  for (let i = 0; i < 3; i++) await Promise.resolve();
}

async function load() {
  // Each load starts from the default settings, not those an earlier case persisted.
  localStorage.clear();
  vi.resetModules();
  const tones = await import("./tones");
  const { useAppStore } = await import("@/store/app-store");
  // Each tone is made after the caller's task: these run it at once.
  const played = (play: () => void) => () => {
    play();
    vi.runOnlyPendingTimers();
  };
  return {
    ...tones,
    useAppStore,
    playStartTone: played(tones.playStartTone),
    playStopTone: played(tones.playStopTone),
    playCancelTone: played(tones.playCancelTone),
    unflushed: tones,
  };
}

let audio: ReturnType<typeof fakeAudio>;
beforeEach(() => {
  vi.useFakeTimers();
  audio = fakeAudio();
  vi.stubGlobal("AudioContext", audio.Ctx);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("cue tones", () => {
  it.each([
    ["sounds off", { soundsEnabled: false }],
    ["volume 0", { soundVolume: 0 }],
  ])("%s: no tone and no audio context", async (_n, settings) => {
    const t = await load();
    t.useAppStore.setState(settings);
    t.playStartTone();
    expect(audio.made).not.toHaveBeenCalled();
  });

  it.each([
    [1, 0.6],
    [0.3, 0.3],
  ])("volume %s gives the peak gain %s", async (volume, peak) => {
    const t = await load();
    t.useAppStore.setState({ soundVolume: volume });
    t.playStartTone();
    expect(audio.log).toEqual([
      ["freq.set", 880, 2],
      ["gain.set", 0, 2],
      ["gain.linear", peak, 2.005],
      ["gain.exp", 0.0001, 2.08],
      ["start", 2],
      ["stop", 2 + 0.08 + 0.05],
    ]);
  });

  it("the cancel tone glides from 660 Hz to 330 Hz over 0.18 s; one context serves every tone", async () => {
    const t = await load();
    t.playCancelTone();
    t.playStopTone();
    expect(audio.log.slice(0, 2)).toEqual([
      ["freq.set", 660, 2],
      ["freq.exp", 330, 2.18],
    ]);
    expect(audio.log).toContainEqual(["freq.set", 523, 2]);
    expect(audio.made).toHaveBeenCalledTimes(1);
  });

  it("the start tone's context is made after the caller's task, which goes first", async () => {
    const t = await load();
    const order: string[] = [];
    audio.made.mockImplementation(() => order.push("context"));
    t.unflushed.playStartTone();
    order.push("the caller's next step");
    expect(audio.made).not.toHaveBeenCalled();
    vi.runOnlyPendingTimers();
    expect(order).toEqual(["the caller's next step", "context"]);
    expect(audio.log).toContainEqual(["start", 2]);
  });

  it("stays silent and harmless where the page has no audio", async () => {
    vi.stubGlobal("AudioContext", undefined);
    const t = await load();
    expect(() => {
      t.playStartTone();
      t.playStopTone();
      t.playCancelTone();
    }).not.toThrow();
    expect(t.getAudioContext()).toBeNull();
  });

  it("the context sleeps between tones: suspended when the last one ends, resumed by the next", async () => {
    const t = await load();
    t.playStartTone();
    // Two tones overlapping: the context runs until both have ended.
    t.playStopTone();
    audio.end();
    await settle();
    expect(audio.states).toEqual([]);
    audio.end();
    await settle();
    expect(audio.states).toEqual(["suspend"]);
    expect(t.getAudioContext()?.state).toBe("suspended");
    // The next tone is scheduled on the stopped clock and wakes the context.
    t.playCancelTone();
    expect(audio.states).toEqual(["suspend", "resume"]);
    expect(audio.log).toContainEqual(["freq.set", 660, 2]);
    expect(audio.made).toHaveBeenCalledTimes(1);
  });

  it("a tone that comes while the context is being suspended wakes it again", async () => {
    const t = await load();
    t.playStartTone();
    audio.end();
    // The context still reads "running" while its suspension is under way.
    t.playStopTone();
    expect(audio.states).toEqual(["suspend"]);
    await settle();
    expect(audio.states).toEqual(["suspend", "resume"]);
    expect(t.getAudioContext()?.state).toBe("running");
  });
});
