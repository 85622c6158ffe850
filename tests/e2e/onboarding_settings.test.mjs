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
  await waitFor(
    () => s.exec(`return !document.querySelector('[data-slot="onboarding-layer"]')`),
    { what: "the panel alone" },
  );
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
  await waitFor(async () => (await s.stored()).microphoneName === "E2E Mic", { what: "the choice" });
  await keepScreenshot(s, "settings-mic");
  await s.clickWhenShown("Назад");
  await s.waitText(/Микрофон\s*E2E Mic/);

  await s.clickWhenShown("Звук");
  await s.waitText(/Воспроизводить звуки.*Громкость\s*50%/);
  await keepScreenshot(s, "settings-sound");
  await s.clickWhenShown("Назад");

  await s.clickWhenShown("О программе");
  await s.waitText(/Версияv1\.0\.2/);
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
