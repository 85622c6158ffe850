// A new user's settings on the real Linux backends of a private X11 desktop (x11_desktop.mjs)
// with a PulseAudio sound server of its own: hot keys recorded with the Super key (sent through
// XTest; WebKitGTK reports it as a key of its own, with no modifier flag), a key that types a
// character refused, and the microphone list made of the server's sources, one of which the
// next dictation records from.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Session, keepScreenshot, sleep, startStandIns, waitFor } from "./harness.mjs";
import { speakMs } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing({ secrets: true, sound: true });
const skip = { skip: missing ? `${missing} is missing` : false };
let x11, standIns, s, desktop, hands, output;

// The server's default source is a silent one; the other plays a tone at 48 kHz in real time
// (what a sink plays, taken from its monitor as a source of its own). The sink's monitor is a
// source too, not offered.
const sources = [
  "module-null-source source_name=talvo_quiet rate=44100 description=Quiet_Microphone",
  "module-null-sink sink_name=talvo_speakers rate=48000 channels=1",
  "module-sine sink=talvo_speakers frequency=440",
  "module-remap-source source_name=talvo_tone master=talvo_speakers.monitor source_properties=device.description=Tone_Microphone",
];

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true });
  x11.pactl = await x11.startSoundServer(sources);
  x11.pactl("set-default-source", "talvo_quiet");
  standIns = await startStandIns();
  // The user's hands and the editor come before the application, whose main window then has
  // the focus (the keys recorded in its fields go there).
  desktop = await x11.roadDesktop();
  output = path.join(x11.work, "talvo.log");
  s = await Session.start([], { desktop: x11.env, output });
  await s.signInWith(await standIns.session(), { onboarded: true });
  await s.waitText(/Слов всего/);
  hands = desktop.editor.gtk;
});

after(async () => {
  await s?.end();
  await standIns?.stop();
  await x11?.stop();
});

const keyCaps = () =>
  s.exec(
    `return [...document.querySelectorAll('.hotkey-field [data-slot="key-cap"]')].map((k) => k.textContent)`,
  );
const arm = () =>
  s.exec(`document.querySelector(".hotkey-field").click();
          return document.querySelector(".hotkey-field").dataset.state`);
const underField = () =>
  s.exec(
    `return document.querySelector('[data-slot="hotkey-capture"] [role="alert"]')?.textContent ?? null`,
  );

// Opens a row of the settings list (from the home screen or the list itself).
async function openSetting(title) {
  await s.use("main");
  if (await s.click(title, "[data-slot=row-title]")) return;
  await s.clickWhenShown("Настройки");
  await s.clickWhenShown(title, "[data-slot=row-title]");
}

test(
  "Super joins a recorded hot key; a key that types a character alone is refused",
  skip,
  async () => {
    assert.equal(x11.activeWindow()?.class, "Talvo");
    await openSetting("Горячая клавиша");
    assert.equal(await arm(), "armed");
    await hands.request("key down Super_L");
    await waitFor(async () => (await keyCaps()).join("+") === "Super", {
      what: "Super's key cap while it is held",
    });
    await keepScreenshot(s, "x11-hotkey-super-held");
    await hands.request("key down j");
    await hands.request("key up j");
    await hands.request("key up Super_L");
    await waitFor(async () => (await s.stored()).hotkey === "Super+KeyJ", {
      what: "Super+J stored",
    });
    assert.deepEqual(await keyCaps(), ["Super", "J"]);

    // J alone, and Shift with D: refused under the field; the setting stays.
    assert.equal(await arm(), "armed");
    for (const [keys, shown] of [
      [["j"], "«J»"],
      [["Shift_L", "d"], "«Shift+D»"],
    ]) {
      for (const k of keys) await hands.request(`key down ${k}`);
      for (const k of [...keys].reverse()) await hands.request(`key up ${k}`);
      await waitFor(async () => (await underField())?.startsWith(`${shown} печатает символ`), {
        what: `the refusal of ${shown}`,
      });
    }
    assert.match(await underField(), /Добавь Ctrl, Alt или Super\.$/);
    await keepScreenshot(s, "x11-hotkey-refused");
    await hands.request("key down Escape");
    await hands.request("key up Escape");
    assert.equal((await s.stored()).hotkey, "Super+KeyJ");
    await s.clickWhenShown("Назад");

    await s.clickWhenShown("Копировать диктовку", "[data-slot=row-title]");
    assert.equal(await arm(), "armed");
    await desktop.press("Super+v");
    await desktop.release("Super+v");
    await waitFor(async () => (await s.stored()).copyHotkey === "Super+KeyV", {
      what: "Super+V stored for copy-last",
    });
    await s.clickWhenShown("Назад");
  },
);

test(
  "the microphones are the sound server's sources, and a dictation records from the chosen one",
  skip,
  async () => {
    await openSetting("Микрофон");
    const options = () =>
      s.exec(`return [...document.querySelectorAll("[role=option]")].map((o) => o.textContent)`);
    // Sources by the server's description; no ALSA plug-in names; no monitor of a sink.
    await waitFor(async () => (await options()).length === 3, { what: "the sources listed" });
    assert.deepEqual(await options(), [
      "Системный по умолчанию",
      "Quiet_Microphone",
      "Tone_Microphone",
    ]);
    await keepScreenshot(s, "x11-microphones");
    await s.clickWhenShown("Tone_Microphone", "[role=option]");
    await waitFor(async () => (await s.stored()).microphoneName === "talvo_tone", {
      what: "the source's name stored",
    });

    // Typing a "j" is no longer taken by the hot key; holding Super+J dictates.
    const { editor } = desktop;
    await editor.focus("");
    for (const c of "jam jar") {
      const k = c === " " ? "space" : c;
      await hands.request(`key down ${k}`);
      await hands.request(`key up ${k}`);
    }
    await waitFor(async () => (await editor.value()) === "jam jar", { what: "jam jar typed" });
    await editor.focus("");
    await desktop.press("Super+j");
    await sleep(speakMs);
    await desktop.release("Super+j");
    // The stand-in describes what it got: seconds and the level of the tone, not silence.
    const text = await waitFor(
      async () => /^\[(\d+\.\d+) s of audio, level (-?\d+\.\d) dBFS\] $/.exec(await editor.value()),
      { what: "the recording's description in the editor" },
    ).catch(async (e) => {
      const log = fs.readFileSync(output, "utf8").split("\n").slice(-30).join("\n");
      throw new Error(
        `${e.message}; the editor holds ${JSON.stringify(await editor.value())}\n${log}`,
      );
    });
    assert.ok(Number(text[2]) > -30, `the tone's level, got ${text[0]}`);
    const started = fs
      .readFileSync(output, "utf8")
      .split("\n")
      .filter((l) => l.includes("audio: recording started"));
    assert.equal(started.length, 1, started.join("\n"));
    // Opened at the source's own rate and channels: the server resampled nothing.
    assert.match(started[0], /device="talvo_tone" source_rate=48000 source_channels=1 format=F32/);

    // Copy-last on Super+V puts that dictation on the clipboard.
    await desktop.setClipboard("что-то другое");
    await desktop.press("Super+v");
    await desktop.release("Super+v");
    await waitFor(async () => (await desktop.clipboard()) === text[0].trimEnd(), {
      what: "the dictation on the clipboard",
    });
  },
);
