// A blind user's walk with Debian's screen reader, Orca (tests/e2e/orca.mjs), beside the real
// application on the real Linux backends of a private X11 desktop: every step is a key pressed
// through XTest, and what Orca said is read back from its log. Each screen change is said by the
// new screen's name; the sign-in wait, the onboarding probe's answer, the error banner, the
// update check's answers, every state of the overlay pill and its toasts are said as they come;
// names that change after the first showing are said as they are now; and after every action
// the keyboard focus is on something of the window, never on the page itself.
// A second start at GDK_DPI_SCALE=2 (which WebKitGTK turns into a page zoom of 2 in the fixed
// window) scans every screen for a value or hint cut to nothing and checks that the overlay
// window holds its whole pill in every state.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  Session,
  backendControl,
  control,
  keepScreenshot,
  linkFakeBackend,
  sleep,
  startStandIns,
  waitFor,
} from "./harness.mjs";
import { ScreenReader, orcaMissing } from "./orca.mjs";
import { hotkeys, pillStates, settingsDetails } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing = desktopToolsMissing({ secrets: true }) ?? orcaMissing();
const skip = missing ? `${missing} is missing` : false;

let x11, standIns, s, orca, hands, desktop, unlinkBackend, opened;

before(async () => {
  if (missing) return;
  const work = process.env.TALVO_E2E_WORK;
  unlinkBackend = linkFakeBackend();
  standIns = await startStandIns();
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  // A second microphone to choose: ALSA's default (the desktop's tone) under a name of the
  // user's own configuration, which the list shows.
  fs.appendFileSync(
    path.join(x11.env.HOME, ".asoundrc"),
    'pcm.headset {\n  type plug\n  slave.pcm "default"\n  hint { show on description "Headset" }\n}\n',
  );
  hands = await x11.hands();
  desktop = await x11.roadDesktop();
  // The screen reader comes first, as on a blind user's desktop.
  orca = await ScreenReader.start(x11.childEnv, work);
  // The browser of a sign-in: an xdg-open that writes down what it was asked to open.
  const tools = path.join(work, "tools");
  opened = path.join(work, "opened.txt");
  fs.mkdirSync(tools, { recursive: true });
  fs.writeFileSync(path.join(tools, "xdg-open"), `#!/bin/sh\necho "$1" >> "${opened}"\n`, {
    mode: 0o755,
  });
  // The running version as an installed copy has it, for the update check.
  const root = path.join(work, "update-root");
  fs.mkdirSync(path.join(root, "versions/1.0.2/bin"), { recursive: true });
  fs.writeFileSync(path.join(root, "versions/1.0.2/bin/talvo"), "#!/bin/sh\n", { mode: 0o755 });
  fs.symlinkSync("versions/1.0.2", path.join(root, "current"));
  const settings = standIns.writeUpdateSettings(path.join(work, "update-settings.json"));
  s = await Session.start(["--update-settings", settings], {
    desktop: x11.env,
    env: { PATH: `${tools}:${process.env.PATH}`, TALVO_UPDATE_ROOT: root },
  });
  await s.use("main");
});

after(async () => {
  // What Orca said, beside the pictures.
  const artefacts = process.env.TALVO_E2E_ARTEFACTS;
  if (orca && artefacts) {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.writeFileSync(path.join(artefacts, "reader-orca-said.txt"), orca.spoken().join("\n") + "\n");
  }
  await s?.end();
  await orca?.stop();
  await x11?.stop();
  await standIns?.stop();
  unlinkBackend?.();
});

// How long push-to-talk is held: less than the X server's key repeat delay (660 ms). Each
// repeated press of the held chord takes the passive key grab again, and the focused window
// goes inactive and active again each time; Orca gets a flood of window events, drops queued
// events to catch up (a pill state among them) and says the window's name over and over.
const holdMs = 500;

// --- the keyboard and what Orca says --------------------------------------------------------

// What has the keyboard focus in the main window: its tag and name, or null for the page.
const focused = () =>
  s.exec(`const a = document.activeElement;
    if (!a || a === document.body || a === document.documentElement) return null;
    const name = a.getAttribute("aria-label") || a.getAttribute("placeholder") || a.textContent;
    return { tag: a.tagName, name: name.replace(/\\s+/g, " ").trim() };`);

// After an action the focus settles on something of the window (the page hands it on after a
// moment when the control that had it went away), and stays off the page.
async function focusKept(where) {
  await s.use("main");
  let seen = null;
  for (let i = 0; i < 2; i++) {
    await sleep(i === 0 ? 250 : 350);
    seen = await waitFor(focused, { timeout: 3000, what: `the focus after ${where}` }).catch(
      () => null,
    );
    assert.ok(seen, `${where}: the keyboard focus is on the page itself`);
  }
  return seen;
}

// One key press; answers what Orca then says matching `pattern` (after the press).
async function press(key, pattern, where) {
  orca.mark();
  await hands.tap(key);
  const said = pattern ? await orca.says(pattern, `${where} (${pattern})`) : null;
  await focusKept(where);
  return said;
}

// Tab until the control named `name` (a name starting so, or matching) has the focus; answers
// everything Orca said on the way there, joined by " | ".
async function tabTo(name) {
  orca.mark();
  const wanted = (f) => (typeof name === "string" ? f.name.startsWith(name) : name.test(f.name));
  for (let i = 0; i < 40; i++) {
    await hands.tap("Tab");
    const f = await waitFor(focused, { timeout: 2000, what: "a focused control" }).catch(
      () => null,
    );
    if (f && wanted(f)) {
      await sleep(400);
      return (await orca.saysWithin(0)).join(" | ");
    }
    await sleep(60);
  }
  throw new Error(`Tab never reached "${name}"`);
}

// The screen's name as Orca says it for the focused region.
const screenSaid = (title) => new RegExp(`^landmark ${title}\\.?$`);
// A notification of the window (a live region's text), said from any window.
const notice = (text) => new RegExp(`^notification ${text}`);

// The user comes back to the main window (from the tray's menu) after working elsewhere.
async function backToMain() {
  await control(s.sock, "tray.choose", { id: "show" });
  await waitFor(() => x11.activeWindow()?.title === "Talvo", { what: "the main window active" });
  await s.use("main");
}

async function shot(name) {
  await s.use("main");
  await keepScreenshot(s, `reader-${name}`);
}

// --- the walk --------------------------------------------------------------------------------

test(
  "sign-in and onboarding: each view is named, the wait is said, the focus stays",
  { skip },
  async () => {
    await orca.says(screenSaid("Войдите в Talvo"), "the sign-in view's name");
    await tabTo("Google");
    await press("Return", notice("Открыл браузер для входа через Norik…"), "Google");
    assert.equal((await focused()).name, "Отменить", "the focus goes to the cancel");
    await shot("sign-in-waiting");
    const url = await waitFor(
      () =>
        fs.existsSync(opened) &&
        fs.readFileSync(opened, "utf8").match(/^\S*\/oauth\/authorize\S*$/m)?.[0],
      { what: "the authorisation page opened" },
    );
    orca.mark();
    await standIns.browserSignIn(url, "google");
    // The browser's part done, the onboarding's first step (Linux asks for the microphone only).
    await orca.says(screenSaid("Микрофон"), "the first step's name");
    await orca.says(/^Шаг 1 из 2 /, "the step's counter and explanation");
    await focusKept("the sign-in");

    await tabTo("Разрешить");
    // The probe's answer is said; where it replaced the button, the focus goes to the way on.
    const answer = await press(
      "Return",
      notice("(Доступ выдан|Микрофон не найден|Доступ заблокирован)"),
      "Разрешить",
    );
    await shot("onboarding-answer");
    if (!/Доступ выдан/.test(answer)) {
      await waitFor(async () => (await focused())?.name === "Продолжить", {
        what: "the focus on Продолжить",
      });
      orca.mark();
      await hands.tap("Return");
    }
    await orca.says(screenSaid("Первая диктовка"), "the second step's name");
    await tabTo("Пропустить");
    await press("Return", screenSaid("Talvo"), "Пропустить");
    await shot("home");
  },
);

test(
  "home: the rows are read, a dictation's pill states are said from the overlay",
  { skip },
  async () => {
    // The rows are read once before the dictations, as a user exploring the screen would.
    const rows = await tabTo("История");
    assert.match(rows, /История push button\. \| 0 записей/);

    // Two dictations into another application: the pill says each state as it comes.
    for (const [i, text] of [
      "Первая диктовка с экранным диктором.",
      "Вторая диктовка.",
    ].entries()) {
      await standIns.script("product", "/api/dictate", [{ text, delay_ms: 1200 }]);
      await desktop.editor.focus("");
      orca.mark();
      await desktop.press(hotkeys.ptt);
      await orca.says(notice("Запись, RU\\.?$"), `recording (${i + 1})`);
      await sleep(holdMs);
      await desktop.release(hotkeys.ptt);
      await orca.says(notice("Распознавание"), `transcribing (${i + 1})`);
      // The paste ("Вставка") may be over before the page shows it; the pasting state is said
      // with its hint below.
      await orca.says(notice("Ожидание"), `idle again (${i + 1})`);
      await waitFor(async () => (await desktop.editor.value()) === `${text} `, {
        what: `"${text}" pasted`,
      });
    }

    // Copy-last: its toast.
    orca.mark();
    await desktop.press(hotkeys.copy);
    await desktop.release(hotkeys.copy);
    await orca.says(notice("Скопировано"), "the copy toast");

    // Back in the window: the history row says how many there are now.
    await backToMain();
    const again = await tabTo("История");
    assert.match(again, /История push button\. \| 2 записей/);
  },
);

test(
  "a failing dictation: the pill's error and the banner are said; Esc leaves the focus on the screen",
  { skip },
  async () => {
    await standIns.script("product", "/api/dictate", [
      { status: 503 },
      { status: 503 },
      { status: 503 },
    ]);
    await desktop.editor.focus("");
    orca.mark();
    await desktop.press(hotkeys.ptt);
    await orca.says(notice("Запись"), "recording");
    await sleep(holdMs);
    await desktop.release(hotkeys.ptt);
    // Three tries before the error.
    await orca.says(notice("Ошибка"), "the pill's error", { timeout: 30000 });
    await orca.says(
      notice("Сервер недоступен\\. Сервис временно перегружен или недоступен\\."),
      "the banner",
    );
    await backToMain();
    await shot("banner");
    await press("Escape", screenSaid("Talvo"), "Esc on the banner");
  },
);

test(
  "history: the screen, the search field and the cards are named; copying is said",
  { skip },
  async () => {
    await tabTo("История");
    await press("Return", screenSaid("История"), "История");
    assert.match(await tabTo("Поиск"), /^Поиск entry/);
    // Time, application and text as phrases, not run together.
    const card = await tabTo(/ · Talvo Notes\. Вторая диктовка\.$/);
    assert.match(card, /\d(?: [AP]M)? · Talvo Notes\. Вторая диктовка\. collapsed push button/);
    await press("Return", /expanded/, "a card expanded");
    await shot("history-expanded");
    await press("Return", notice("Скопировано в буфер"), "a card copied");
    await press("Escape", screenSaid("Talvo"), "Esc on history");
  },
);

test(
  "dictionary: adding, editing and deleting keep the focus where typing goes",
  { skip },
  async () => {
    await tabTo("Словарь");
    await press("Return", screenSaid("Словарь"), "Словарь");
    await tabTo("Добавить термин");
    await press("Return", /^Термин entry/, "Добавить термин");
    for (const c of "kube") await hands.tap(c);
    await press("Return", screenSaid("Словарь"), "a term added");
    await tabTo("Редактировать");
    // The editor takes the focus: what is typed goes into the term. (Orca says nothing here: its
    // WebKitGTK support takes the field's caret, which moves first, for the focus change.)
    await press("Return", null, "Редактировать");
    assert.deepEqual(await focused(), { tag: "INPUT", name: "Термин" });
    await hands.tap("s");
    await waitFor(() => s.exec(`return document.activeElement.value === "kubes"`), {
      what: "the letter typed into the term",
    });
    await shot("dictionary-editor");
    await press("Escape", null, "Esc in the editor");
    await tabTo("Удалить");
    await press("Return", screenSaid("Словарь"), "a term deleted");
    await press("Escape", screenSaid("Talvo"), "Esc on the dictionary");
  },
);

test(
  "settings: every detail is named; the microphone's choice, the account and the update check are said as they are",
  { skip },
  async () => {
    await tabTo("Настройки");
    await press("Return", screenSaid("Настройки"), "Настройки");
    let microphone = null;
    for (const [title, id] of settingsDetails) {
      await tabTo(title);
      await press("Return", screenSaid(title), title);
      if (id === "hotkey") {
        // Toggle mode, for the latched recording below.
        await tabTo("Переключать");
        await press("space", null, "Переключать");
      }
      if (id === "mic") {
        microphone = await s.exec(
          `return document.querySelector('[role="option"][aria-selected="false"]')?.textContent.trim()`,
        );
        assert.ok(microphone, "a microphone to choose");
        await tabTo(microphone);
        await press("space", /^selected$/, "a microphone chosen");
        await shot("microphone-chosen");
      }
      if (id === "recognition") {
        // The download stays at its start until cancelled: its buttons take the focus from the
        // one that started it, and the download's from the cancel.
        const info = await s.invoke("backend_info");
        assert.equal(info.ok, true, info.error);
        await backendControl(info.value.port, info.value.bearer_token, "model", { step_pct: 0 });
        await tabTo("Скачать модель");
        await press("Return", /^Пауза push button/, "Скачать модель");
        await shot("model-download");
        await tabTo("Отмена");
        await press("Return", /^Скачать модель/, "Отмена of the download");
      }
      if (id === "about") {
        const account = await tabTo("Norik");
        assert.match(account, /Norik Аккаунт подключён/);
        assert.doesNotMatch(account, /Вход не выполнен/);
      }
      await press("Escape", screenSaid("Настройки"), `back from ${title}`);
    }
    // The row names the microphone chosen (by the name stored).
    const chosen = (await s.stored()).microphoneName;
    assert.ok(chosen, `${microphone} stored`);
    const row = await tabTo("Микрофон");
    assert.ok(row.includes(chosen), `the microphone row says ${chosen}: ${row}`);

    // The update check's offer, then its refusal of a spoilt archive.
    await standIns.setUpdate({ tamper: "bad-signature" });
    await tabTo("Проверить");
    await press("Return", notice("Доступна Talvo"), "Проверить");
    await tabTo("Обновить");
    const from = orca.spoken().length;
    // On a slow machine the download's status comes in the same notice, before the refusal.
    await press(
      "Return",
      notice("(?:Загрузка обновления\\. )?signature: the update does not match its signature"),
      "Обновить",
    );
    // The download's end is not said as the install's.
    assert.doesNotMatch(orca.spoken().slice(from).join(" | "), /Готово/);
    await shot("update-refused");
    assert.equal((await focused()).name, "Проверить", "the focus goes to the row's button");
    await press("Escape", screenSaid("Talvo"), "Esc on the settings");
  },
);

// The overlay's page, told by the main window (as the pipeline does).
async function emit(event, payload) {
  await s.use("main");
  const r = await s.invoke("plugin:event|emit_to", { target: "overlay", event, payload });
  assert.equal(r.ok, true, r.error);
}

test(
  "the pill: a latched recording, pasting with its hint, the auto-stop toast",
  { skip },
  async () => {
    // Toggle mode: a tap starts a latched recording, the next one ends it.
    await standIns.script("product", "/api/dictate", [{ text: "Защёлкнутая запись." }]);
    await desktop.editor.focus("");
    orca.mark();
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await orca.says(notice("Запись, RU\\. Запись зафиксирована \\(toggle\\)"), "the latch");
    await sleep(holdMs);
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await orca.says(notice("Ожидание"), "idle after the latched recording");
    await waitFor(async () => (await desktop.editor.value()) === "Защёлкнутая запись. ", {
      what: "the latched recording pasted",
    });

    // What a failed paste and an over-long recording show.
    orca.mark();
    await emit("talvo://pipeline-state", "pasting");
    await emit("talvo://paste-hint", true);
    await orca.saysAll(
      [/^notification (.*\. )?Вставка/, /^notification (.*\. )?Copied · /],
      "pasting and its hint",
    );
    // The hint with the chord of this desktop ("Ctrl+V") fits in the window.
    await s.use("overlay");
    await waitFor(async () => (await s.exec(pillOutside)).length === 0, {
      what: "the whole paste hint in the overlay window",
    });
    x11.picture("reader-overlay-paste-hint");
    await emit("talvo://paste-hint", false);
    await emit("talvo://pipeline-state", "idle");
    await emit("talvo://overlay-toast", "Авто-стоп: запись слишком длинная");
    await orca.saysAll(
      [/^notification (.*\. )?Ожидание/, /^notification (.*\. )?Авто-стоп: запись слишком длинная/],
      "idle and the auto-stop toast",
    );
    await emit("talvo://overlay-toast", null);
    await backToMain();
  },
);

test(
  "a refused session: the view that replaces the screens and the sign-in again are named",
  { skip },
  async () => {
    // The identity service forgets every session: the next dictation is refused for good.
    // (Push-to-talk toggles since the hot key's settings: a tap starts, the next one ends.)
    await standIns.reset();
    await desktop.editor.focus("");
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await sleep(holdMs);
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await waitFor(() => s.exec(`return /Сессия не принята/.test(document.body.textContent)`), {
      what: "the session-rejected view",
    });
    orca.mark();
    await backToMain();
    await orca.says(screenSaid("Сессия не принята"), "the rejected view's name");
    await shot("session-rejected");
    await tabTo("Войти заново");
    await press("Return", screenSaid("Войдите в Talvo"), "Войти заново");
    await tabTo("Google");
    fs.rmSync(opened, { force: true });
    await press("Return", notice("Открыл браузер"), "Google again");
    const url = await waitFor(
      () => fs.existsSync(opened) && fs.readFileSync(opened, "utf8").trim(),
      { what: "the authorisation page opened again" },
    );
    orca.mark();
    await standIns.browserSignIn(url, "google");
    await orca.says(screenSaid("Talvo"), "home again");
    await focusKept("signed in again");
  },
);

// --- the layout at 200 % text size ---------------------------------------------------------

// Texts of the window that show less than they hold: a text box that hides what runs past its
// width (cut with an ellipsis, say), or one that runs past the window's right edge. Hidden
// parts and those only for screen readers are left out; a collapsed card's text is cut to its
// lines by design, below, not across.
const cutTexts = `const out = [];
  const right = document.documentElement.clientWidth;
  for (const el of document.querySelectorAll("body *")) {
    if (el.closest('[inert], [aria-hidden="true"], .sr-only')) continue;
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.data.trim())) continue;
    const box = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if ((box.width === 0 && box.height === 0) || cs.visibility === "hidden") continue;
    const clips = cs.overflowX !== "visible" || cs.textOverflow === "ellipsis";
    if ((clips && el.scrollWidth > el.clientWidth + 1) || box.right > right + 1)
      out.push(el.textContent.trim().slice(0, 60) + " (" + Math.round(el.clientWidth) + " of " + el.scrollWidth + " px)");
  }
  return out;`;

async function assertWhole(where) {
  await s.use("main");
  await waitFor(
    () =>
      s.exec(`return document.getAnimations().every((a) =>
        a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity)`),
    { what: `the animations of ${where}` },
  );
  await keepScreenshot(s, `reader-200-${where}`);
  assert.deepEqual(await s.exec(cutTexts), [], `${where}: texts cut at 200 %`);
}

// The whole pill inside the overlay window: every part of it within the window's page.
const pillOutside = `const row = document.querySelector('[data-slot="overlay"]');
  const out = [];
  for (const el of [row, ...row.querySelectorAll("*")]) {
    if (el.closest(".sr-only")) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
      out.push((el.dataset.slot || el.tagName) + " " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(","));
  }
  return out;`;

test(
  "at GDK_DPI_SCALE=2 no text is cut on any screen and the overlay holds its whole pill",
  { skip },
  async () => {
    await orca.stop();
    await s.end();
    const root = path.join(process.env.TALVO_E2E_WORK, "update-root");
    const settings = path.join(process.env.TALVO_E2E_WORK, "update-settings.json");
    s = await Session.start(["--update-settings", settings], {
      desktop: { ...x11.env, GDK_DPI_SCALE: "2" },
      env: { TALVO_UPDATE_ROOT: root },
    });
    await s.use("main");
    assert.equal(await s.exec("return outerWidth / innerWidth"), 2, "the page is zoomed");

    // Signed out: the sign-in view.
    for (const key of ["norik_access", "norik_refresh", "norik_expires_at"])
      await s.invoke("secret_delete", { name: `talvo:norik:${key}` });
    await s.cmd("POST", "/refresh", {});
    await waitFor(() => s.exec(`return /Войдите в Talvo/.test(document.body.textContent)`), {
      what: "the sign-in view",
    });
    await assertWhole("sign-in");

    // Onboarding, each step.
    await s.signInWith(await standIns.session(), { onboarded: false });
    await s.waitText(/Шаг 1 из 2/);
    await assertWhole("onboarding-1");
    await s.clickWhenShown("Разрешить");
    await s.waitText(/Доступ выдан|Микрофон не найден|Доступ заблокирован/);
    await assertWhole("onboarding-1-answer");
    if (!(await s.exec(`return /Шаг 2 из 2/.test(document.body.textContent)`)))
      await s.clickWhenShown("Продолжить");
    await s.waitText(/Шаг 2 из 2/);
    await assertWhole("onboarding-2");
    await s.clickWhenShown("Диктовать");
    await s.waitText(/Всё работает — войти в Talvo/);
    await assertWhole("onboarding-2-done");
    await s.clickWhenShown("Всё работает — войти в Talvo");
    await s.waitText(/Слов всего/);
    await assertWhole("home");

    // The error banner.
    await standIns.script("product", "/api/dictate", [
      { status: 503 },
      { status: 503 },
      { status: 503 },
    ]);
    await desktop.editor.focus("");
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await sleep(holdMs);
    await desktop.press(hotkeys.ptt);
    await desktop.release(hotkeys.ptt);
    await backToMain();
    await s.waitText(/Сервер недоступен/, "the banner");
    await assertWhole("banner");
    await s.clickWhenShown("Скрыть");

    // History, a card expanded.
    await s.clickWhenShown("История", "[data-slot=settings-row] button");
    await s.waitText(/Папка транскриптов/);
    await assertWhole("history");
    await s.exec(`document.querySelector('[data-slot="dictation-card"]').click()`);
    await waitFor(() => s.exec(`return !!document.querySelector('[aria-expanded="true"]')`), {
      what: "an expanded card",
    });
    await assertWhole("history-expanded");
    await s.clickWhenShown("Назад");

    // The dictionary: a term with its misrecognitions, its editor, the add form.
    await s.clickWhenShown("Словарь", "[data-slot=settings-row] button");
    await s.clickWhenShown("Добавить термин");
    await waitFor(() => s.exec(`return !!document.querySelector('[data-slot="add-term-form"]')`), {
      what: "the add form",
    });
    await assertWhole("dictionary-add");
    for (const c of "kubernetes") await hands.tap(c);
    await hands.tap("Tab");
    for (const c of "kuber netes") await hands.tap(c === " " ? "space" : c);
    await hands.tap("Return");
    await s.waitText(/replaces: kuber netes/);
    await assertWhole("dictionary");
    await s.clickWhenShown("Редактировать");
    await s.waitText(/Сохранить/);
    await assertWhole("dictionary-editor");
    await s.clickWhenShown("Отмена");
    await s.clickWhenShown("Назад");

    // Settings, the update offer, and every detail.
    await s.clickWhenShown("Настройки");
    await s.waitText(/Текущая версия v/);
    await assertWhole("settings");
    await standIns.setUpdate({ tamper: "none" });
    await s.clickWhenShown("Проверить");
    await s.waitText(/Доступна Talvo/);
    await s.exec(`[...document.querySelectorAll("p, span, div")]
      .find((e) => e.childElementCount === 0 && /Доступна Talvo/.test(e.textContent))
      ?.scrollIntoView({ block: "center" })`);
    await assertWhole("settings-update");
    for (const [title, id] of settingsDetails) {
      await s.clickWhenShown(title, "[data-slot=settings-row] button");
      await waitFor(() => s.exec(`return document.querySelector('[data-kind="detail"]')`), {
        what: title,
      });
      if (id === "about") await s.waitText(/Аккаунт подключён/);
      await assertWhole(`detail-${id}`);
      await s.clickWhenShown("Назад");
    }

    // The overlay in each state: the window grows with the page's zoom.
    for (const [state, extra] of pillStates) {
      await emit("talvo://pipeline-state", state);
      await emit("talvo://latched", extra === "latched");
      await emit("talvo://paste-hint", extra === "paste-hint");
      await emit(
        "talvo://overlay-toast",
        extra === "toast" ? "Авто-стоп: запись слишком длинная" : null,
      );
      await s.use("overlay");
      let outside;
      await waitFor(
        async () => {
          const shown = await s.exec(
            `const row = document.querySelector('[data-slot="overlay"]');
             return row.dataset.state === arguments[0] &&
               [...row.children].every((b) => getComputedStyle(b).opacity === "1");`,
            [state],
          );
          outside = await s.exec(pillOutside);
          return shown && outside.length === 0;
        },
        { what: `the whole pill (${state}${extra ? `, ${extra}` : ""})` },
      ).catch((e) => assert.fail(`${e.message}: outside the window ${JSON.stringify(outside)}`));
      x11.picture(`reader-200-overlay-${state}${extra ? `-${extra}` : ""}`);
    }
    await emit("talvo://overlay-toast", null);
  },
);
