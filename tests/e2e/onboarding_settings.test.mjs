// A first start in the real application: onboarding on the simulated Mac desktop into the home
// screen, then the settings list and some of its detail screens; one signed-in start carries it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Session, control, keepScreenshot, waitFor } from "./harness.mjs";

let s;

const counter = () =>
  s.exec(`return document.querySelector('[data-slot="step-counter"]')?.textContent ?? null`);

// Each suite starts from a fresh home: no settings, so onboarding shows.
before(async () => {
  s = await Session.startSignedIn();
});
after(async () => s && (await s.end()));

test("a first start walks the onboarding into the home screen", async () => {
  // The simulated desktop is a Mac: all four steps.
  await waitFor(async () => (await counter()) === "Шаг 1 из 4", { what: "the first step" });
  await keepScreenshot(s, "onboarding-input");
  assert.match(await s.pageText(), /Чтобы ловить горячую клавишу глобально/);

  await s.clickWhenShown("Открыть настройки");
  await waitFor(async () => (await counter()) === "Шаг 2 из 4", { what: "the second step" });
  await s.clickWhenShown("Открыть настройки");
  await waitFor(async () => (await counter()) === "Шаг 3 из 4", { what: "the microphone step" });
  const opened = await control(s.sock, "opener.opened");
  assert.equal(opened.length, 2, JSON.stringify(opened));

  // The web view lets the page ask for the microphone; on the simulated desktop WebKit's mock
  // microphone answers (a driven view is granted without the shell's permission handler). The
  // granted step moves on by itself.
  await s.clickWhenShown("Разрешить");
  await s.waitText(/Доступ выдан/);
  await keepScreenshot(s, "onboarding-mic");
  await waitFor(async () => (await counter()) === "Шаг 4 из 4", { what: "the last step" });

  await s.clickWhenShown("Диктовать");
  await s.waitText(/Привет! Это моя первая диктовка в Talvo\./);
  await s.clickWhenShown("Всё работает — войти в Talvo");
  await keepScreenshot(s, "onboarding-done");
  await waitFor(() => s.exec(`return !document.querySelector('[data-slot="onboarding-layer"]')`), {
    what: "the panel alone",
  });
  assert.match(await s.pageText(), /Слов всего/);
  assert.equal((await s.stored()).onboarded, true);
});

test("the settings list opens its screens and switches launch at login", async () => {
  await control(s.sock, "mic.add", { name: "E2E Mic", hz: 440 });
  await s.clickWhenShown("Настройки");
  await s.waitText(/Аудио и ввод.*Распознавание.*Постобработка.*Звук и система.*Поддержка/);
  await s.waitText(/Текущая версия v1\.0\.2/);
  await keepScreenshot(s, "settings");

  // Launch at login writes the simulated launch agent and removes it again.
  await s.clickWhenShown("Запускать при входе в систему");
  await waitFor(async () => (await s.invoke("plugin:autostart|is_enabled")).value === true, {
    what: "the launch agent",
  });
  await s.clickWhenShown("Запускать при входе в систему");
  await waitFor(async () => (await s.invoke("plugin:autostart|is_enabled")).value === false, {
    what: "no launch agent",
  });

  // The microphone screen lists the simulated device; choosing it is stored.
  await s.clickWhenShown("Микрофон");
  await s.waitText(/Системный по умолчанию.*E2E Mic/);
  await s.clickWhenShown("E2E Mic");
  await waitFor(async () => (await s.stored()).microphoneName === "E2E Mic", {
    what: "the choice",
  });
  await keepScreenshot(s, "settings-mic");
  await s.clickWhenShown("Назад");
  await s.waitText(/Микрофон\s*E2E Mic/);

  await s.clickWhenShown("Звук");
  await s.waitText(/Воспроизводить звуки.*Громкость\s*50%/);
  await keepScreenshot(s, "settings-sound");
  await s.clickWhenShown("Назад");

  await s.clickWhenShown("О программе");
  await s.waitText(/Версияv1\.0\.2/);
  // The values are set in the bundled monospace face, which the page then loads.
  const mono = await s.exec(
    `return getComputedStyle(document.querySelector('[data-slot="about-screen"] .font-mono')).fontFamily`,
  );
  assert.match(mono, /^"?IBM Plex Mono"?,/);
  await waitFor(
    () =>
      s.exec(
        `return [...document.fonts].some((f) => f.family.replace(/"/g, "") === "IBM Plex Mono" && f.status === "loaded")`,
      ),
    { what: "IBM Plex Mono loaded" },
  );
  await keepScreenshot(s, "settings-about");
  await s.clickWhenShown("Назад");

  await s.clickWhenShown("Command Mode", "[data-slot=settings-row] button");
  await s.waitText(/Выдели текст в любом приложении/);
  await s.clickWhenShown("Command Mode", "button[data-slot=switch]");
  await waitFor(async () => (await s.stored()).commandHotkeyMode === "command-combo", {
    what: "Command Mode on",
  });
  await keepScreenshot(s, "settings-command");
});

// Real key presses through the driver (W3C key values: Enter U+E007, Tab U+E004).
async function press(key) {
  await s.cmd("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keyboard",
        actions: [
          { type: "keyDown", value: key },
          { type: "keyUp", value: key },
        ],
      },
    ],
  });
}

test("Tab leaves the armed hot-key field without recording Tab; Enter arms the field", async () => {
  await s.clickWhenShown("Назад");
  await s.clickWhenShown("Горячая клавиша");
  const field = `document.querySelector('[data-slot="hotkey-capture"] .hotkey-field')`;
  const state = () => s.exec(`return ${field}.dataset.state`);
  await waitFor(
    () =>
      s.exec(
        `const f = ${field}; if (!f) return false; f.focus(); return document.activeElement === f`,
      ),
    {
      what: "the focused hot-key field",
    },
  );
  const before = await s.stored();
  assert.equal(before.hotkey, "CmdOrCtrl+Alt+Space");

  await s.exec(`${field}.click()`);
  await waitFor(async () => (await state()) === "armed", { what: "the field armed by a click" });
  await press("\uE004");
  await waitFor(async () => (await state()) === "idle", { what: "the field left" });
  assert.equal(await s.exec(`return document.activeElement.textContent.trim()`), "По умолчанию");
  await keepScreenshot(s, "settings-hotkey-after-tab");
  const after = await s.stored();
  assert.equal(after.hotkey, "CmdOrCtrl+Alt+Space");
  assert.equal(after.hotkeyMode, before.hotkeyMode);

  // The field's own tab stop: Enter arms it, Esc disarms it.
  await s.exec(`${field}.focus()`);
  await press("\uE007");
  await waitFor(async () => (await state()) === "armed", { what: "the field armed by Enter" });
  await press("\uE00C");
  await waitFor(async () => (await state()) === "idle", { what: "the field disarmed by Esc" });
  assert.equal((await s.stored()).hotkey, "CmdOrCtrl+Alt+Space");
});
