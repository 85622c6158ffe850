// A first start in the real application: onboarding on the simulated Mac desktop into the home
// screen, then the settings list and some of its detail screens; one signed-in start carries it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { Session, control, waitFor } from "./harness.mjs";

let s;

const text = () => s.pageText();
const waitText = (pattern, what) => s.waitText(pattern, what);
const clickWhenShown = (label, selector) => s.clickWhenShown(label, selector);
const counter = () =>
  s.exec(`return document.querySelector('[data-slot="step-counter"]')?.textContent ?? null`);
const stored = () =>
  s.exec(`return JSON.parse(localStorage.getItem("talvo-app-store") ?? "{}").state ?? {}`);

// TALVO_E2E_SCREENSHOTS=<folder> keeps a picture of each screen for looking at.
async function screenshot(name) {
  const dir = process.env.TALVO_E2E_SCREENSHOTS;
  if (!dir) return;
  // The window's picture trails the page by a frame or two.
  await new Promise((r) => setTimeout(r, 500));
  const png = await s.cmd("GET", "/screenshot");
  fs.writeFileSync(`${dir}/${name}.png`, Buffer.from(png, "base64"));
}

// Each suite starts from a fresh home: no settings, so onboarding shows.
before(async () => {
  s = await Session.startSignedIn();
});
after(async () => s && (await s.end()));

test("a first start walks the onboarding into the home screen", async () => {
  // The simulated desktop is a Mac: all four steps.
  await waitFor(async () => (await counter()) === "Шаг 1 из 4", { what: "the first step" });
  await screenshot("onboarding-input");
  assert.match(await text(), /Чтобы ловить горячую клавишу глобально/);

  await clickWhenShown("Открыть настройки");
  await waitFor(async () => (await counter()) === "Шаг 2 из 4", { what: "the second step" });
  await clickWhenShown("Открыть настройки");
  await waitFor(async () => (await counter()) === "Шаг 3 из 4", { what: "the microphone step" });
  const opened = await control(s.sock, "opener.opened");
  assert.equal(opened.length, 2, JSON.stringify(opened));

  // The web view lets the page ask for the microphone; on the simulated desktop WebKit's mock
  // microphone answers (a driven view is granted without the shell's permission handler). The
  // granted step moves on by itself.
  await clickWhenShown("Разрешить");
  await waitText(/Доступ выдан/);
  await screenshot("onboarding-mic");
  await waitFor(async () => (await counter()) === "Шаг 4 из 4", { what: "the last step" });

  await clickWhenShown("Диктовать");
  await waitText(/Привет! Это моя первая диктовка в Talvo\./);
  await clickWhenShown("Всё работает — войти в Talvo");
  await screenshot("onboarding-done");
  await waitFor(
    () => s.exec(`return !document.querySelector('[data-slot="onboarding-layer"]')`),
    { what: "the panel alone" },
  );
  assert.match(await text(), /Слов всего/);
  assert.equal((await stored()).onboarded, true);
});

test("the settings list opens its screens and switches launch at login", async () => {
  await control(s.sock, "mic.add", { name: "E2E Mic", hz: 440 });
  await clickWhenShown("Настройки");
  await waitText(/Аудио и ввод.*Распознавание.*Постобработка.*Звук и система.*Поддержка/);
  await waitText(/Текущая версия v1\.0\.2/);
  await screenshot("settings");

  // Launch at login writes the simulated launch agent and removes it again.
  await clickWhenShown("Запускать при входе в систему");
  await waitFor(async () => (await s.invoke("plugin:autostart|is_enabled")).value === true, {
    what: "the launch agent",
  });
  await clickWhenShown("Запускать при входе в систему");
  await waitFor(async () => (await s.invoke("plugin:autostart|is_enabled")).value === false, {
    what: "no launch agent",
  });

  // The microphone screen lists the simulated device; choosing it is stored.
  await clickWhenShown("Микрофон");
  await waitText(/Системный по умолчанию.*E2E Mic/);
  await clickWhenShown("E2E Mic");
  await waitFor(async () => (await stored()).microphoneName === "E2E Mic", { what: "the choice" });
  await screenshot("settings-mic");
  await clickWhenShown("Назад");
  await waitText(/Микрофон\s*E2E Mic/);

  await clickWhenShown("Звук");
  await waitText(/Воспроизводить звуки.*Громкость\s*50%/);
  await screenshot("settings-sound");
  await clickWhenShown("Назад");

  await clickWhenShown("О программе");
  await waitText(/Версияv1\.0\.2/);
  await screenshot("settings-about");
  await clickWhenShown("Назад");

  await clickWhenShown("Command Mode", "button[data-slot=settings-row]");
  await waitText(/Выдели текст в любом приложении/);
  await clickWhenShown("Command Mode", "button[data-slot=switch]");
  await waitFor(async () => (await stored()).commandHotkeyMode === "command-combo", {
    what: "Command Mode on",
  });
  await screenshot("settings-command");
});
