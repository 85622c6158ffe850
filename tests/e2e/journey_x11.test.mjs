// The journey's insertion steps a second time, on the real Linux backends of a private X11
// desktop (x11_desktop.mjs) in one application start: the hot keys grabbed from the X server
// and pressed through XTest, the recorder on the default ALSA capture device (a pipe playing a
// tone), the keychain in a Secret Service, and the text landing in GTK test applications (an
// ordinary one by a paste, one named as a terminal by typing), then copy-last and a Command
// Mode rewrite of a selection, and a dictation by holding right Control alone.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Session, sleep, startStandIns } from "./harness.mjs";
import { copyLast, dictateInto, rewriteSelection } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing({ secrets: true });
const skip = missing ? `${missing} is missing` : false;
let x11;
let standIns;
let road;

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  standIns = await startStandIns();
  const s = await Session.start([], { desktop: x11.env });
  road = { s, standIns, desktop: await x11.roadDesktop() };
  await s.signInWith(await standIns.session(), {
    onboarded: true,
    commandHotkeyMode: "command-combo",
  });
  // The hot keys are registered once the signed-in screens are up.
  await s.waitText(/Слов всего/);
});

after(async () => {
  await road?.s.end();
  await standIns?.stop();
  await x11?.stop();
});

// The push-to-talk chord is held longer than the key repeat delay; the editor loses the keyboard
// only to the grab of its press, not again at each repeat of Space.
test(
  "a dictation is pasted into a GTK application and typed into a terminal",
  { skip },
  async () => {
    const { editor } = road.desktop;
    const focusOuts = async () => Number(await editor.gtk.request("focus-outs"));
    let afterPress;
    await dictateInto(road, editor, "Привет из Talvo", {
      whileHeld: async () => {
        await sleep(300);
        afterPress = await focusOuts();
      },
      afterRelease: async () =>
        assert.equal(await focusOuts(), afterPress, "focus losses while the chord was held"),
    });
    await dictateInto(road, road.desktop.terminal, "echo привет 😀");
  },
);

test("copy-last puts the last dictation on the X11 clipboard", { skip }, async () => {
  await copyLast(road, "echo привет 😀");
});

test("Command Mode rewrites a selection in a GTK application", { skip }, async () => {
  await rewriteSelection(road, road.desktop.editor, "Встреча в пятницу", "Meeting on Friday");
});

// Push-to-talk by a modifier alone: the right Control key held, seen by the XInput 2 listener.
test("holding right Control dictates into a GTK application", { skip }, async () => {
  await road.s.signInWith(await standIns.session(), { hotkeyMode: "right-ctrl-hold" });
  await road.s.waitText(/Слов всего/);
  await dictateInto(road, road.desktop.editor, "Правый Ctrl держит запись", {
    hotkey: "Control_R",
  });
});
