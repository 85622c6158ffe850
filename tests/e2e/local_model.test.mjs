// Local recognition in the real application, with the backend test double as the local
// backend: the recognition screen walks the model through download, pause, resume, a proposed
// downgrade and its install; "Локально" is chosen, a dictation is recognised by the local
// backend (not the product API), the choice survives a reload, and deleting the model puts
// recognition back to the cloud.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  Session,
  addSimApp,
  addSimMicrophone,
  backendControl,
  control,
  keepScreenshot,
  linkFakeBackend,
  sleep,
  startStandIns,
  waitFor,
} from "./harness.mjs";

const pttHotkey = "CmdOrCtrl+Alt+Space";

// The backend test double stands in for the local backend for this suite only.
let unlinkBackend;

let s;
let standIns;
let notes;
let backend;

// The installer as the page shows it: phase, hints and buttons.
const installer = () =>
  s.exec(`const el = document.querySelector('[data-slot="model-installer"]');
    return el && { phase: el.dataset.phase,
      hints: [...el.querySelectorAll('[data-slot="model-hint"]')].map((h) => h.textContent),
      row: el.querySelector('[data-slot="settings-row"]')?.textContent ?? null,
      buttons: [...el.querySelectorAll("button")].map((b) => b.textContent) };`);

async function waitInstaller(check, what) {
  let last;
  try {
    return await waitFor(
      async () => {
        last = await installer();
        return last && check(last) ? last : null;
      },
      { what },
    );
  } catch (e) {
    throw new Error(`${e.message}; last shown: ${JSON.stringify(last)}`, { cause: e });
  }
}

async function openRecognition() {
  await s.clickWhenShown("Настройки");
  await s.clickWhenShown("Распознавание речи");
  await waitFor(
    () => s.exec(`return !!document.querySelector('[data-slot="recognition-screen"]')`),
    {
      what: "the recognition screen",
    },
  );
}

before(async () => {
  unlinkBackend = linkFakeBackend();
  standIns = await startStandIns();
  s = await Session.start();
  await addSimMicrophone(s);
  notes = await addSimApp(s);
  await s.signInWith(await standIns.session(), {
    onboarded: true,
    sttMode: "cloud",
    polishEnabled: false,
  });
  const info = await s.invoke("backend_info");
  assert.equal(info.ok, true, info.error);
  assert.ok(info.value.port > 0, "the backend test double announced itself");
  backend = (verb, body) => backendControl(info.value.port, info.value.bearer_token, verb, body);
  await backend("reset", {});
  // The download moves only when the test says so.
  await backend("model", { step_pct: 0 });
});

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
  unlinkBackend?.();
});

test("the recognition screen installs the model through every phase, then dictation runs locally", async () => {
  await openRecognition();
  // Until the backend answers, the installer shows "none" without a candidate.
  let shown = await waitInstaller(
    (v) => v.buttons[0] === "Скачать модель · 874 MB",
    "the offer to download",
  );
  assert.deepEqual(shown.hints, ["large-v3-turbo, работает без сети. Подобрана под ваше железо."]);
  assert.deepEqual(await s.segment("Локально"), { disabled: true, pressed: "false" });
  await keepScreenshot(s, "recognition-none");

  await s.clickWhenShown("Скачать модель · 874 MB");
  await waitInstaller((v) => v.phase === "downloading", "the download");
  assert.equal((await backend("model")).model, "large-v3-turbo-q8_0");
  await backend("model", { pct: 42.7 });
  shown = await waitInstaller(
    (v) => v.hints[0] === "Скачивание · 42% из 874 MB",
    "42 % downloaded",
  );
  assert.deepEqual(shown.buttons, ["Пауза", "Отмена"]);
  await keepScreenshot(s, "recognition-downloading");

  await s.clickWhenShown("Пауза");
  shown = await waitInstaller((v) => v.hints[0] === "Пауза · 42% из 874 MB", "the paused download");
  assert.deepEqual(shown.buttons, ["Продолжить", "Отмена"]);
  assert.equal((await backend("model")).paused, true);

  // Resuming: the test double then finishes, tests, and finds the machine too slow.
  await backend("model", { step_pct: 30, test_outcome: "downgrade" });
  await s.clickWhenShown("Продолжить");
  shown = await waitInstaller((v) => v.phase === "downgrade", "the proposed downgrade");
  assert.match(shown.hints[0], /^Железо не потянуло large-v3-turbo\./);
  assert.deepEqual(shown.buttons, ["Поставить small · 488 MB", "Отмена"]);
  await keepScreenshot(s, "recognition-downgrade");

  await backend("model", { test_outcome: "installed" });
  await s.clickWhenShown("Поставить small · 488 MB");
  shown = await waitInstaller((v) => v.phase === "installed", "the installed model");
  assert.equal(shown.row, "Модель установлена" + "small · 488 MB");
  assert.deepEqual(shown.buttons, ["Удалить модель"]);
  const installs = await backend("requests?path=/api/model/install");
  assert.deepEqual(
    installs.map((r) => r.json.model),
    ["", "large-v3-turbo-q8_0", "small-q8_0"],
  );

  await s.clickWhenShown("Локально");
  await waitFor(async () => (await s.stored()).sttMode === "local", {
    what: "local recognition stored",
  });
  assert.deepEqual(await s.segment("Локально"), { disabled: false, pressed: "true" });
  assert.equal((await s.stored()).localModeEverEnabled, true);
  await keepScreenshot(s, "recognition-installed");

  // A dictation in local mode: recognised by the local backend with its bearer token.
  await standIns.control("product", "reset", {});
  await backend("script", { path: "/api/dictate", answers: [{ text: "Локальный текст" }] });
  await waitFor(
    async () => (await control(s.sock, "hotkeys.press", { shortcut: pttHotkey })).delivered,
    {
      what: `${pttHotkey} registered`,
    },
  );
  await sleep(1000);
  assert.deepEqual(await control(s.sock, "hotkeys.release", { shortcut: pttHotkey }), {
    delivered: true,
  });
  await waitFor(
    async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Локальный текст ",
    {
      what: "the locally recognised text in the Notes field",
    },
  );
  const [dictate] = await backend("requests?path=/api/dictate");
  assert.equal(dictate.headers.authorization, "Bearer backend-token");
  assert.equal(dictate.form.stt, "local");
  assert.equal(dictate.status, 200);
  assert.equal((await standIns.requests("product", { path: "/api/dictate" })).length, 0);
});

test("local mode survives a restart of the page while the model is installed; deleting it returns to the cloud", async () => {
  const asked = (await backend("requests?path=/api/model/status")).length;
  await s.cmd("POST", "/refresh", {});
  // The start-up check asks the backend once its address is handed off (nothing else polls).
  await waitFor(async () => (await backend("requests?path=/api/model/status")).length > asked, {
    what: "the start-up check",
  });
  await sleep(500);
  assert.equal((await s.stored()).sttMode, "local");

  await openRecognition();
  await waitInstaller((v) => v.phase === "installed", "the installed model");
  await s.clickWhenShown("Удалить модель");
  const shown = await waitInstaller((v) => v.phase === "none", "the offer to download again");
  assert.deepEqual(shown.buttons, ["Скачать модель · 874 MB"]);
  await waitFor(async () => (await s.stored()).sttMode === "cloud", {
    what: "cloud recognition stored",
  });
  assert.deepEqual(await s.segment("Облако"), { disabled: false, pressed: "true" });
  assert.deepEqual(await s.segment("Локально"), { disabled: true, pressed: "false" });
  assert.equal((await backend("model")).phase, "none");
});
