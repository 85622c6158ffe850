// The insertion steps of the main road (dictated text landing in another application), shared
// by the journey on the simulated desktop and its second run on the X11 desktop. Each step takes
// a road: { s, standIns, desktop }, where the desktop is what the user's hands and the other
// applications are:
//   desktop.press(accelerator), desktop.release(accelerator)   the keyboard, for the hot keys
//   desktop.clipboard(), desktop.setClipboard(text)             the system clipboard
//   desktop.editor, desktop.terminal                            a text field in an ordinary
//     application and in a terminal (which gets typed text, not a paste), each
//     { app: the name the history records, focus(value, { selected }), value() }
// simDesktop builds the simulated desktop's; x11_desktop.mjs has the X11 one.
import assert from "node:assert/strict";
import { addSimApp, control, sleep, waitFor } from "./harness.mjs";

export const hotkeys = {
  ptt: "CmdOrCtrl+Alt+Space",
  command: "CmdOrCtrl+Alt+K",
  copy: "CmdOrCtrl+Alt+C",
};
// How long the user holds a hot key while speaking.
export const speakMs = 1200;

// The pill's states as the main window sends them, each with what comes beside it (latched,
// the paste hint, a toast).
export const pillStates = [
  ["idle"],
  ["recording", "latched"],
  ["transcribing"],
  ["pasting", "paste-hint"],
  ["error"],
  ["idle", "toast"],
];

// The settings list's rows: each title, and a short name for what its detail screen shows.
export const settingsDetails = [
  ["Горячая клавиша", "hotkey"],
  ["Command Mode", "command"],
  ["Микрофон", "mic"],
  ["Язык распознавания", "language"],
  ["Копировать диктовку", "copyHotkey"],
  ["Распознавание речи", "recognition"],
  ["Звук", "sound"],
  ["Виджет только при записи", "overlay"],
  ["О программе", "about"],
];

// The overlay pill's state as its page shows it; leaves the main window current.
export async function overlayState(s) {
  await s.use("overlay");
  const state = await s.exec(
    `const el = document.querySelector('[data-slot="overlay"]'); return el && el.dataset.state;`,
  );
  await s.use("main");
  return state;
}

// Holds the accelerator for speakMs; `whileHeld` runs right after the press (a picture of the
// recording overlay, say) and counts towards the hold.
export async function holdAndSpeak({ desktop }, accelerator, { whileHeld } = {}) {
  const pressed = Date.now();
  await desktop.press(accelerator);
  if (whileHeld) await whileHeld();
  await sleep(Math.max(0, speakMs - (Date.now() - pressed)));
  await desktop.release(accelerator);
}

// The newest history row once it holds `text`.
function historyRow(s, text) {
  return waitFor(
    async () => {
      const [row] = await s.sql("SELECT polished, app_name FROM history ORDER BY id DESC LIMIT 1");
      return row?.polished === text ? row : null;
    },
    { what: `the history row of "${text}"` },
  );
}

// A push-to-talk dictation into the field: the recognised text (and the blank the pipeline adds)
// lands there, and the history names the application. `answer` adds to the stand-in's answer
// (a delay, say); `afterRelease` runs as soon as the key is up; `hotkey` is what is held.
export async function dictateInto(
  road,
  field,
  text,
  { answer = {}, whileHeld, afterRelease, hotkey = hotkeys.ptt } = {},
) {
  const { s, standIns } = road;
  await standIns.script("product", "/api/dictate", [{ text, ...answer }]);
  await field.focus("");
  await holdAndSpeak(road, hotkey, { whileHeld });
  if (afterRelease) await afterRelease();
  await waitFor(async () => (await field.value()) === `${text} `, {
    what: `"${text}" in ${field.app}`,
  });
  assert.equal((await historyRow(s, text)).app_name, field.app);
}

// Copy-last: the hot key puts the last dictation on the clipboard in place of what was there.
export async function copyLast({ desktop }, text) {
  await desktop.setClipboard("что-то другое");
  await desktop.press(hotkeys.copy);
  await desktop.release(hotkeys.copy);
  let seen;
  await waitFor(async () => (seen = await desktop.clipboard()) === text, {
    what: "the last dictation on the clipboard",
  }).catch((e) => {
    throw new Error(`${e.message} (the clipboard holds ${JSON.stringify(seen)})`);
  });
}

// Command Mode (switched on): the selected text goes with the spoken instruction, and the
// answer replaces the selection in place.
export async function rewriteSelection(road, field, original, result) {
  const { standIns } = road;
  const before = (await standIns.requests("product", { path: "/api/command" })).length;
  await standIns.script("product", "/api/command", [{ result }]);
  await field.focus(original, { selected: true });
  await holdAndSpeak(road, hotkeys.command);
  await waitFor(async () => (await field.value()) === result, { what: "the rewritten selection" });
  const [req] = (await standIns.requests("product", { path: "/api/command" })).slice(before);
  assert.equal(req.form.selection, original);
}

// The simulated desktop's hands and applications, through the control channel: a "Notes" text
// area and a "Terminal" (an application the pipeline types into).
export async function simDesktop(s) {
  const app = async (bundleId, name) => {
    const pid = await addSimApp(s, { bundleId, name });
    return {
      app: name,
      pid,
      focus: (value, { selected = false } = {}) =>
        control(s.sock, "desktop.app", {
          pid,
          role: "AXTextArea",
          value,
          ...(selected ? { selectionStart: 0, selectionLength: Buffer.byteLength(value) } : {}),
        }),
      value: () => control(s.sock, "desktop.value", { pid }),
    };
  };
  const terminal = await app("com.apple.Terminal", "Terminal");
  const editor = await app("com.example.notes", "Notes");
  return {
    editor,
    terminal,
    // The registrations follow the sign-in; until then a press reaches nobody.
    press: (shortcut) =>
      waitFor(async () => (await control(s.sock, "hotkeys.press", { shortcut })).delivered, {
        what: `${shortcut} registered`,
      }),
    release: async (shortcut) =>
      assert.deepEqual(await control(s.sock, "hotkeys.release", { shortcut }), { delivered: true }),
    clipboard: () => control(s.sock, "clipboard.get"),
    setClipboard: (text) => control(s.sock, "clipboard.set", { text }),
  };
}
