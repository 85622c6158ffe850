// The main road as a user walks it, in one application start on the simulated desktop against
// the service stand-ins: the first start's sign-in view, the browser sign-in, the onboarding,
// a push-to-talk dictation into another application with the overlay's states, the home
// screen's totals, the history and the transcript, one typed into a terminal, copy-last,
// Command Mode, a toggle-mode dictation, one cancelled with Esc, one lost to the network and
// resent, and sign-out back to the sign-in view; then the failure walks (a renewed token, a
// server error, a vanished microphone, a locked keychain, no local backend). The insertion steps
// come from road.mjs, which journey_x11.test.mjs runs again on the X11 desktop. A picture of
// each screen and overlay state goes to the run's artefacts folder as journey-*.png.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  Session,
  addSimMicrophone,
  backendPath,
  control,
  keepScreenshot,
  sleep,
  startStandIns,
  waitFor,
} from "./harness.mjs";
import {
  copyLast,
  dictateInto,
  holdAndSpeak,
  hotkeys,
  rewriteSelection,
  simDesktop,
  speakMs,
} from "./road.mjs";

let s;
let standIns;
let desktop; // the simulated desktop: hot keys, clipboard, the "Notes" and "Terminal" fields
let road;
let wav;
let mic;

const gateShown = () => s.exec(`return !!document.querySelector('[data-slot="sign-in-gate"]')`);
const shot = (name) => keepScreenshot(s, `journey-${name}`);
const fieldValue = () => desktop.editor.value();
const historyCount = async () => (await s.sql("SELECT id FROM history")).length;

// "Google" on the sign-in view, then the browser's part against the identity stand-in.
async function signInThroughBrowser() {
  const before = (await control(s.sock, "opener.opened")).length;
  await s.clickWhenShown("Google", '[data-slot="sign-in-gate"] button');
  const url = await waitFor(
    async () => {
      const opened = (await control(s.sock, "opener.opened")).slice(before);
      return opened.find((u) => u.includes("/oauth/authorize"));
    },
    { what: "the authorisation page opened in the browser" },
  );
  const { callbackStatus } = await standIns.browserSignIn(url, "google");
  assert.equal(callbackStatus, 200);
  await waitFor(async () => !(await gateShown()), { what: "the gate to open" });
}

// The overlay page keeps every state its pill went through (window.__states), so the short
// ones (pasting) are seen too.
async function watchOverlay() {
  await s.use("overlay");
  await s.exec(`window.__states = [];
    const el = () => document.querySelector('[data-slot="overlay"]');
    const note = () => { const st = el() && el().dataset.state;
      if (st && window.__states[window.__states.length - 1] !== st) window.__states.push(st); };
    if (window.__stateObserver) window.__stateObserver.disconnect();
    window.__stateObserver = new MutationObserver(note);
    window.__stateObserver.observe(document.body, { subtree: true, attributes: true, childList: true });
    note();`);
  await s.use("main");
}
async function overlayStates() {
  await s.use("overlay");
  const states = await s.exec("return window.__states");
  await s.use("main");
  return states;
}
// Waits in the overlay window for the pill's state (all its badges settled), keeps its picture.
async function overlayShot(state, name = state, extra = "true") {
  await s.use("overlay");
  await waitFor(
    () =>
      s.exec(
        `const row = document.querySelector('[data-slot="overlay"]');
        return !!row && row.dataset.state === arguments[0] &&
          [...row.children].slice(1).every((b) => getComputedStyle(b).opacity === "1") && (${extra});`,
        [state],
      ),
    { what: `the overlay ${name}` },
  );
  await keepScreenshot(s, `journey-overlay-${name}`);
  await s.use("main");
}

async function tap(shortcut) {
  await desktop.press(shortcut);
  await desktop.release(shortcut);
}
const emptyField = () => desktop.editor.focus("");

// Opens a settings detail screen from the home screen, and goes back home from it.
async function openSettings(row) {
  await s.clickWhenShown("Настройки");
  await s.clickWhenShown(row);
}
async function backHome() {
  await waitFor(
    async () => {
      if (/Слов всего/.test(await s.pageText()) && !(await s.click("Назад"))) return true;
      await s.click("Назад");
      return false;
    },
    { what: "the home screen" },
  );
}

before(async () => {
  standIns = await startStandIns();
  await standIns.reset();
  s = await Session.start();
  ({ id: mic, wav } = await addSimMicrophone(s, { seconds: 4 }));
  desktop = await simDesktop(s);
  road = { s, standIns, desktop };
  await s.use("main");
});

after(async () => {
  await s?.end();
  await standIns?.stop();
});

test("first start: the sign-in view, the browser sign-in, the onboarding, the home screen", async () => {
  await s.waitText(/Войдите в Talvo/);
  await waitFor(
    () =>
      s.exec(`return document.querySelectorAll('[data-slot="sign-in-gate"] button').length > 1`),
    {
      what: "the provider buttons",
    },
  );
  await shot("sign-in");
  await signInThroughBrowser();

  // The simulated desktop is a Mac: four steps.
  // The rail starts from the user agent's guess (Linux, two steps) until the core names the
  // system, so the picture waits for the Mac's first step to stay.
  await s.waitText(/Шаг 1 из 4/);
  await sleep(1000);
  await s.waitText(/Шаг 1 из 4.*Доступ к клавишам/);
  await shot("onboarding-input");
  await s.clickWhenShown("Открыть настройки");
  await s.waitText(/Шаг 2 из 4/);
  await shot("onboarding-accessibility");
  await s.clickWhenShown("Открыть настройки");
  await s.waitText(/Шаг 3 из 4/);
  await s.clickWhenShown("Разрешить");
  await s.waitText(/Микрофон не найден|Доступ выдан/);
  await shot("onboarding-microphone");
  if (/Микрофон не найден/.test(await s.pageText())) await s.clickWhenShown("Продолжить");
  await s.waitText(/Шаг 4 из 4/);
  await s.clickWhenShown("Диктовать");
  await s.waitText(/Привет! Это моя первая диктовка в Talvo\./);
  await shot("onboarding-first-dictation");
  await s.clickWhenShown("Всё работает — войти в Talvo");
  await waitFor(() => s.exec(`return !document.querySelector('[data-slot="onboarding-layer"]')`), {
    what: "the onboarding to close",
  });
  await s.waitText(/Слов всего/);
  await shot("home-empty");
});

test("hold push-to-talk and speak: recording, transcribing, pasting, the text in the field", async () => {
  await watchOverlay();
  // The answer waits a little, so the transcribing state can be seen and kept.
  await dictateInto(road, desktop.editor, "Привет из Talvo", {
    answer: { delay_ms: 1500 },
    whileHeld: () =>
      overlayShot(
        "recording",
        "recording",
        "document.querySelectorAll('[data-slot=\"wave-bar\"]').length > 0",
      ),
    afterRelease: () => overlayShot("transcribing"),
  });
  await waitFor(async () => (await overlayStates()).at(-1) === "idle", {
    what: "the overlay at rest",
  });
  const states = await overlayStates();
  for (const st of ["recording", "transcribing", "pasting"])
    assert.ok(states.includes(st), JSON.stringify(states));
  assert.ok(states.indexOf("recording") < states.indexOf("transcribing"));
  assert.ok(states.indexOf("transcribing") < states.indexOf("pasting"));
  await overlayShot("idle");
});

test("the home screen's totals, the history and today's transcript hold the dictation", async () => {
  await s.waitText(/Слов всего\s*3\s*\+3 сегодня/, "the home totals");
  assert.match(await s.pageText(), /Диктовок\s*1\s*всего/);
  assert.match(await s.pageText(), /Привет из Talvo/);
  await shot("home");
  await s.clickWhenShown("История");
  await s.waitText(/Папка транскриптов/);
  assert.match(await s.pageText(), /Привет из Talvo/);
  await shot("history");
  await backHome();
  assert.match(await s.transcripts(), /## \d\d:\d\d:\d\d · Notes\nПривет из Talvo\n\n/);
});

test("a dictation into a terminal is typed, not pasted", async () => {
  const before = await control(s.sock, "clipboard.get");
  await dictateInto(road, desktop.terminal, "ls -la");
  assert.equal(await control(s.sock, "clipboard.get"), before, "typing leaves the clipboard alone");
});

test("copy-last puts the last dictation on the clipboard", async () => {
  await copyLast(road, "ls -la");
  await overlayShot(
    "idle",
    "idle-toast",
    `!!document.querySelector('[data-slot="overlay-toast"]')`,
  );
});

test("Command Mode, switched on in the settings, rewrites a selection in place", async () => {
  await openSettings("Command Mode");
  await s.waitText(/Выдели текст в любом приложении/);
  await s.clickWhenShown("Command Mode", '[data-slot="command-mode-screen"] button');
  await waitFor(async () => (await s.stored()).commandHotkeyMode === "command-combo", {
    what: "Command Mode on",
  });
  await shot("settings-command-mode");
  await backHome();
  await rewriteSelection(road, desktop.editor, "Встреча в пятницу", "Meeting on Friday");
});

test("toggle mode: a press starts, the next press finishes; Esc cancels one", async () => {
  await openSettings("Горячая клавиша");
  await s.clickWhenShown("Переключать");
  await waitFor(async () => (await s.stored()).recordMode === "toggle", { what: "toggle mode" });
  await shot("settings-hotkey-toggle");
  await backHome();

  const kept = await historyCount();
  await emptyField();
  await standIns.script("product", "/api/dictate", [{ text: "Переключаемый режим" }]);
  await tap(hotkeys.ptt);
  await overlayShot(
    "recording",
    "recording-latched",
    `!!document.querySelector('[aria-label="Запись зафиксирована (toggle)"]')`,
  );
  await sleep(speakMs);
  await tap(hotkeys.ptt);
  await waitFor(async () => (await fieldValue()) === "Переключаемый режим ", {
    what: "the toggle-mode text",
  });
  await waitFor(async () => (await historyCount()) === kept + 1, { what: "its history row" });

  // Started, then cancelled with Esc: nothing is sent, pasted or kept.
  const answered = async () =>
    (await standIns.requests("product", { path: "/api/dictate" })).filter((r) => r.status === 200)
      .length;
  const sent = await answered();
  await emptyField();
  await watchOverlay();
  await tap(hotkeys.ptt);
  await overlayShot("recording", "recording-before-esc");
  await sleep(400);
  assert.deepEqual(await control(s.sock, "keys.tap", { key: "Escape" }), { reachedFocused: true });
  await waitFor(async () => (await overlayStates()).at(-1) === "idle", {
    what: "the overlay at rest after Esc",
  });
  await sleep(500);
  assert.equal(await answered(), sent);
  assert.equal(await fieldValue(), "");
  assert.equal(await historyCount(), kept + 1);
  // The next press starts a new dictation again (toggle back to hold for the rest).
  await openSettings("Горячая клавиша");
  await s.clickWhenShown("Удерживать");
  await backHome();
});

test("a dictation lost to the network is kept and resent when the network is back", async () => {
  await standIns.script("product", "/api/dictate", [
    { close: true },
    { close: true },
    { close: true },
  ]);
  const kept = await historyCount();
  await emptyField();
  await holdAndSpeak(road, hotkeys.ptt);
  await s.waitText(/Нет сети/, "the no-network banner");
  await shot("home-no-network");
  await overlayShot("error").catch(() => {}); // the pill may already be back at rest
  assert.equal(await historyCount(), kept);

  await standIns.script("product", "/api/dictate", [{ text: "Отправлено позже" }]);
  await s.exec(`window.dispatchEvent(new Event("online"));`);
  const rows = await waitFor(
    async () => {
      const r = await s.sql("SELECT polished, audio_path FROM history ORDER BY id");
      return r.length === kept + 1 ? r : null;
    },
    { what: "the resent dictation's history row" },
  );
  assert.equal(rows.at(-1).polished, "Отправлено позже");
  assert.match(await s.transcripts(), /\nОтправлено позже\n\n/);
  assert.equal(await fieldValue(), "", "a resent text is never pasted");
});

test("sign out in the settings returns to the sign-in view", async () => {
  await openSettings("О программе");
  await s.clickWhenShown("Norik");
  await shot("settings-about");
  await s.clickWhenShown("Выйти");
  await waitFor(gateShown, { what: "the sign-in view after signing out" });
  await s.waitText(/Войдите в Talvo/);
  await shot("signed-out");
  const r = await s.invoke("secret_get", { name: "talvo:norik:norik_access" });
  assert.equal(r.ok && r.value, null);
});

// The failure walks, in the same start: signed in again through the browser.
test("a refused token is renewed and the dictation then succeeds", async () => {
  await signInThroughBrowser();
  await s.waitText(/Слов всего/);
  // Other applications on this machine may reach the stand-ins too: the counts below take only
  // the answers this session's requests can get.
  const renewed = async () =>
    (await standIns.requests("identity", { path: "/api/v1/auth/refresh" })).filter(
      (r) => r.status === 200,
    ).length;
  const renewals = await renewed();
  await standIns.script("product", "/api/dictate", [
    { status: 401, body: "token expired" },
    { text: "После обновления" },
  ]);
  await emptyField();
  await holdAndSpeak(road, hotkeys.ptt);
  await waitFor(async () => (await fieldValue()) === "После обновления ", {
    what: "the text after the renewal",
  });
  assert.equal(await renewed(), renewals + 1);
  const sent = await standIns.requests("product", { path: "/api/dictate" });
  const refused = sent.filter((r) => r.status === 401).at(-1);
  const retried = sent.filter((r) => r.status === 200).at(-1);
  assert.notEqual(refused.headers.authorization, retried.headers.authorization);
  assert.equal(await gateShown(), false);
});

test("a server answering 503 three times: the banner says so and closes", async () => {
  await standIns.script("product", "/api/dictate", [
    { status: 503 },
    { status: 503 },
    { status: 503 },
  ]);
  const before = (await standIns.requests("product", { path: "/api/dictate" })).length;
  await emptyField();
  await holdAndSpeak(road, hotkeys.ptt);
  await s.waitText(/Сервер недоступен/, "the server banner");
  assert.match(await s.pageText(), /Сервис временно перегружен или недоступен\./);
  const refused = (await standIns.requests("product", { path: "/api/dictate" })).slice(before);
  assert.equal(refused.filter((r) => r.status === 503).length, 3);
  await shot("home-server-error");
  // No other action than closing it: no local model is installed.
  assert.equal(
    await s.exec(`return document.body.textContent.includes("Переключиться на локальную")`),
    false,
  );
  assert.equal(await s.click("Скрыть"), true);
  await waitFor(async () => !/Сервер недоступен/.test(await s.pageText()), {
    what: "the banner closed",
  });
  assert.equal(await fieldValue(), "");
});

test("a microphone that vanishes while recording: what was heard is kept, the next press says why", async () => {
  await emptyField();
  await standIns.script("product", "/api/dictate", [{ text: "До отключения" }]);
  await holdAndSpeak(road, hotkeys.ptt, {
    whileHeld: async () => {
      await sleep(speakMs);
      await control(s.sock, "mic.vanish", { id: mic });
      await sleep(300);
    },
  });
  await waitFor(async () => (await fieldValue()) === "До отключения ", {
    what: "the text heard before",
  });
  const [last] = (await standIns.requests("product", { path: "/api/dictate" })).slice(-1);
  assert.ok(last.audio_bytes > 0);
  // The simulated microphone is gone now: a new dictation fails and says so.
  await tap(hotkeys.ptt);
  await s.waitText(/no input device/, "the missing microphone's error");
  await shot("home-no-microphone");
  await s.click("Скрыть");
  ({ id: mic } = await control(s.sock, "mic.add", { name: "Simulated microphone", wav }));
});

test('a locked keychain shows the storage-error view until "Повторить" reads it', async () => {
  await control(s.sock, "keychain.fail_next", { op: "find" });
  await s.cmd("POST", "/refresh", {});
  await s.waitText(/Хранилище недоступно/, "the storage-error view");
  assert.match(await s.pageText(), /Сессия не сброшена — повторите попытку\./);
  await shot("storage-error");
  await s.clickWhenShown("Повторить");
  await waitFor(async () => !(await gateShown()), { what: "the screens again" });
  await s.waitText(/Слов всего/);
});

test('without a local backend: the recognition screen says so, and a stored "local" goes back to the cloud', async () => {
  // The core looks for "talvo-backend" beside its executable; this build has none there.
  assert.equal(fs.existsSync(backendPath), false, "a talvo-backend beside the executable");
  await openSettings("Распознавание речи");
  await s.waitText(
    /Статус не получен — не отвечает локальный сервис\. Переспрашиваем…/,
    "the installer's hint",
  );
  assert.match(await s.pageText(), /Статус локальной модели не получен — переспрашиваем\./);
  assert.deepEqual(await s.segment("Локально"), { disabled: true, pressed: "false" });
  assert.deepEqual(await s.segment("Облако"), { disabled: false, pressed: "true" });
  assert.equal(await s.click("Скачать модель"), false, "nothing to install through");
  await shot("recognition-no-backend");
  await backHome();

  // A "local" stored from an earlier run: the start-up check finds no backend and goes back to
  // the cloud, where the next dictation is recognised.
  await s.exec(`const item = JSON.parse(localStorage.getItem("talvo-app-store"));
    item.state.sttMode = "local"; localStorage.setItem("talvo-app-store", JSON.stringify(item));`);
  await sleep(500);
  assert.equal((await s.stored()).sttMode, "local", "nothing else writes the setting meanwhile");
  await s.cmd("POST", "/refresh", {});
  await s.waitText(/Слов всего/);
  await waitFor(async () => (await s.stored()).sttMode === "cloud", { what: "the cloud again" });
  await dictateInto(road, desktop.editor, "Снова в облаке");
});
