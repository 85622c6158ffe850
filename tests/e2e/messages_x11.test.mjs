// What the application says, on its real Linux backends (a private X11 desktop, x11_desktop.mjs),
// when the desktop lacks what it needs: with no Secret Service on the session bus (nor one the
// bus could start) the sign-in's storage view names the desktop's keyring and how to get it, and
// "Войти заново" there brings the sign-in's providers back;
// with no sound system and no capture device a dictation ends with "Микрофон не найден" and how
// to get one. Pictures of both are kept among the artefacts.
import assert from "node:assert/strict";
import { after, test } from "node:test";
import { Session, keepScreenshot, startStandIns, waitFor } from "./harness.mjs";
import { holdAndSpeak, hotkeys } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing({ secrets: true });
const skip = missing ? `${missing} is missing` : false;
const ends = [];
after(async () => {
  for (const end of ends.reverse()) await end();
});

test(
  "without a Secret Service the storage view names the desktop's keyring; signing in again starts over",
  { skip },
  async () => {
    const x11 = await X11Desktop.start({ secretService: false });
    ends.push(() => x11.stop());
    // The identity stand-in offers the sign-in's providers.
    const standIns = await startStandIns();
    ends.push(() => standIns.stop());
    const s = await Session.start([], { desktop: x11.env });
    ends.push(() => s.end());
    await s.use("main");
    await s.waitText(/Хранилище недоступно/, "the storage view");
    const text = await s.pageText();
    assert.match(
      text,
      /Связка ключей рабочего стола недоступна: Secret Service \(GNOME Keyring или KWallet\) не запущен/,
    );
    assert.doesNotMatch(text, /keychain could not be found/);
    await keepScreenshot(s, "x11-no-keyring");

    await s.clickWhenShown("Войти заново");
    await s.waitText(/Войдите в Talvo/, "the sign-in view");
    await waitFor(
      () =>
        s.exec(`return [...document.querySelectorAll("button")]
          .some((b) => b.textContent.trim() === "Google" && !b.disabled)`),
      { what: "the Google button" },
    );
    assert.equal(await s.exec(`return document.querySelectorAll('[role="alert"]').length`), 0);
    await keepScreenshot(s, "x11-no-keyring-sign-in-again");
    // The driver runs one application at a time, and the next case starts the stand-ins again.
    await s.end();
    await standIns.stop();
  },
);

test(
  "without a sound system or capture device a dictation says no microphone was found",
  { skip },
  async () => {
    // The desktop's HOME has no sound configuration, no sound server runs, and the machine has no
    // sound card.
    const x11 = await X11Desktop.start({ secrets: true });
    ends.push(() => x11.stop());
    const standIns = await startStandIns();
    ends.push(() => standIns.stop());
    const s = await Session.start([], { desktop: x11.env });
    ends.push(() => s.end());
    await s.signInWith(await standIns.session(), { onboarded: true });
    await s.waitText(/Слов всего/);
    const hands = await x11.hands();
    await holdAndSpeak({ desktop: hands }, hotkeys.ptt);
    await s.use("main");
    await s.waitText(/Микрофон не найден/, "the missing microphone's banner");
    const text = await s.pageText();
    assert.match(text, /Подключи микрофон или запусти звуковой сервер/);
    assert.doesNotMatch(text, /Illegal combination|build_input_stream/);
    await keepScreenshot(s, "x11-no-microphone");
  },
);
