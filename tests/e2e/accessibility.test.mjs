// Keyboard and screen-reader use of the real application on the simulated desktop, shown on a
// private X11 desktop (a window manager, so the window has the keyboard focus, and a session bus,
// so that WebKitGTK exports the pages' accessibility trees over AT-SPI). One
// walk visits every screen and state of the main window and the overlay. At each one:
// - every text a sighted user sees is readable in the window's AT-SPI tree (name, description
//   or text of some accessible object), read by tests/e2e/atspi_tree.py;
// - axe-core finds no serious or critical WCAG 2.1 A/AA fault, except the contrast of the
//   colours that the product's look fixes (their measured ratios are printed);
// - every control draws a focus ring, and after each screen change the keyboard focus is on the
//   new screen's region, named by its title;
// - Esc closes the error banner, the add-term form, the term editor and a pushed screen, and
//   clears the history search.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Session, control, keepScreenshot, waitFor } from "./harness.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";
import { pillStates, settingsDetails } from "./road.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const python = "/usr/bin/python3";
const treeScript = path.join(here, "atspi_tree.py");
const axeFile = path.join(here, "../../web/node_modules/axe-core/axe.min.js");

function toolsMissing() {
  const tool = desktopToolsMissing();
  if (tool) return tool;
  const gi = spawnSync(python, ["-c", "import gi; gi.require_version('Atspi', '2.0')"]);
  if (gi.status !== 0) return "python3-gi with Atspi 2.0";
  return fs.existsSync(axeFile) ? null : axeFile;
}
const missing = toolsMissing();

// Text colours and backgrounds that the product's look fixes; their contrast is measured and
// reported, not failed (foreground, or background for white text on the accent).
const fixedForegrounds = new Set([
  "#2f7bff",
  "#9b9ba3",
  "#6f6f78",
  "#ff6b6b",
  "#5fd08a",
  "#f0b54d",
]);
const fixedBackgrounds = new Set([
  "#2f7bff",
  "#2569da",
  "#5a4dff",
  "#2fa564",
  "#2f8f7d",
  "#7f1d1d",
]);
const measured = new Map();
// A colour as drawn may be a fixed one blended a little with what lies under it (a hover tint, a
// transition): it counts within a few steps per channel.
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const near = (hex, set) =>
  typeof hex === "string" &&
  [...set].some((f) => rgb(f).every((c, i) => Math.abs(c - rgb(hex)[i]) <= 12));

let desktop, s;
const windowTitle = { main: "Talvo", overlay: "Talvo recording" };

before(async () => {
  if (missing) return;
  desktop = await X11Desktop.start();
  s = await Session.start([], { env: desktop.env });
  s.busAddress = desktop.env.DBUS_SESSION_BUS_ADDRESS;
});
after(async () => {
  await s?.end();
  await desktop?.stop();
  if (measured.size) {
    console.log("contrast of the fixed colours (foreground on background: ratio, where):");
    for (const [pair, where] of measured)
      console.log(`  ${pair}  ${[...where].slice(0, 4).join("; ")}`);
  }
});

// The window's accessible objects as a screen reader gets them.
function atspi(label) {
  const r = spawnSync(python, [treeScript, "talvo", windowTitle[label]], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: s.busAddress },
    encoding: "utf8",
    timeout: 20000,
  });
  if (r.status !== 0) throw new Error(`atspi_tree.py: ${r.stderr}`);
  return JSON.parse(r.stdout) ?? [];
}

const norm = (t) =>
  t
    .replace(/\uFFFC/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .toLowerCase();

// The texts a sighted user sees in the current window: text nodes with a painted box, outside
// hidden and inert parts.
const visibleTexts = () =>
  s.exec(`const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walker.nextNode()); ) {
      const text = n.textContent.replace(/\\s+/g, " ").trim();
      const el = n.parentElement;
      if (!text || !el || el.closest('[inert], script, style')) continue;
      if (el.closest('[aria-hidden="true"]')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const box = range.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      let shown = true;
      for (let e = el; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.visibility === "hidden" || cs.opacity === "0" || cs.display === "none") shown = false;
      }
      if (shown) out.push(text);
    }
    return out;`);

// Every visible text of the window is readable in its accessibility tree (the tree trails the
// page a little, so it is read again until it holds or time runs out).
async function assertReadable(label, where) {
  await s.use(label);
  let unread = [];
  await waitFor(
    async () => {
      const texts = await visibleTexts();
      const tree = atspi(label);
      const readable = tree
        .flatMap((o) => [o.name, o.description, o.text ?? ""].map(norm))
        .filter(Boolean);
      unread = texts.filter((t) => !readable.some((r) => r.includes(norm(t))));
      return tree.some((o) => o.role === "document web") && unread.length === 0;
    },
    { timeout: 8000, interval: 300, what: `readable texts (${where})` },
  ).catch((e) =>
    assert.fail(
      `${where}: not in the accessibility tree: ${JSON.stringify(unread)} (${e.message})`,
    ),
  );
}

// axe-core over the current window. The desktop behind the translucent main window counts as
// black while the audit runs.
async function assertAxe(where) {
  const loaded = await s.exec("return typeof window.axe === 'object'");
  if (!loaded) await s.exec(`${fs.readFileSync(axeFile, "utf8")}; return true;`);
  const result = await s.execAsync(
    `const done = arguments[arguments.length - 1];
     const root = document.documentElement;
     const before = root.style.background;
     root.style.background = "#000";
     axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
                         resultTypes: ["violations"] })
       .then((r) => { root.style.background = before; done(r.violations.map((v) => ({
         id: v.id, impact: v.impact, help: v.help,
         nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 160),
           data: (n.any[0] && n.any[0].data) || null })) }))); },
             (e) => { root.style.background = before; done({ error: String(e) }); });`,
  );
  assert.equal(result.error, undefined, result.error);
  const faults = [];
  for (const v of result) {
    if (v.impact !== "serious" && v.impact !== "critical") continue;
    for (const n of v.nodes) {
      const d = n.data;
      if (
        v.id === "color-contrast" &&
        d &&
        (near(d.fgColor, fixedForegrounds) || near(d.bgColor, fixedBackgrounds))
      ) {
        const pair = `${d.fgColor} on ${d.bgColor}: ${d.contrastRatio}:1`;
        if (!measured.has(pair)) measured.set(pair, new Set());
        measured.get(pair).add(where);
        continue;
      }
      faults.push(`${v.id} (${v.help}) ${n.target} ${n.html} ${d ? JSON.stringify(d) : ""}`);
    }
  }
  assert.deepEqual(faults, [], `${where}: axe-core`);
}

// Every control of the window draws a focus ring when Tab brings the keyboard focus to it: an
// outline on it, or an outline or ring on its box (a row, a card, the search field). The focus
// goes back where it was.
const ringOfFocused = `const el = document.activeElement;
  if (!el || el === document.body) return { done: true };
  let ringed = false;
  for (let e = el, i = 0; e && i < 4 && !ringed; e = e.parentElement, i++) {
    const cs = getComputedStyle(e);
    ringed = (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) > 0) || /0px 0px 0px [1-9]/.test(cs.boxShadow);
  }
  return { ringed, html: el.outerHTML.slice(0, 140) };`;
async function assertFocusRings(where) {
  await s.exec("window.__focusBefore = document.activeElement");
  const stops =
    await s.exec(`return [...document.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])')]
    .filter((e) => !e.closest("[inert]") && e.getClientRects().length > 0).length`);
  const bare = new Set();
  for (let i = 0; i < stops; i++) {
    await press("Tab");
    const seen = await s.exec(ringOfFocused);
    if (seen.done) break;
    if (!seen.ringed) bare.add(seen.html);
  }
  await s.exec("window.__focusBefore?.focus()");
  assert.deepEqual([...bare], [], `${where}: controls without a focus ring`);
}

async function check(label, where) {
  await assertReadable(label, where);
  if (label === "main") await assertFocusRings(where);
  // Colours are measured once the screen has come in (finite animations done).
  await waitFor(
    () =>
      s.exec(`return document.getAnimations().every((a) =>
        a.playState !== "running" || a.effect.getComputedTiming().iterations === Infinity)`),
    { what: `the animations of ${where}` },
  );
  await assertAxe(where);
  await keepScreenshot(s, `a11y-${where}`);
}

// The focused element is the screen's region, named `title`.
async function assertFocusOnScreen(title, where) {
  let seen;
  await waitFor(
    async () => {
      seen = await s.exec(`const a = document.activeElement;
        return a && { tag: a.tagName, name: a.getAttribute("aria-label"), screen: a.hasAttribute("data-screen-focus") };`);
      return seen && seen.tag === "SECTION" && seen.screen && seen.name === title;
    },
    { timeout: 4000, what: `focus on the screen ${title}` },
  ).catch(() =>
    assert.fail(`${where}: focus is on ${JSON.stringify(seen)}, not on the screen "${title}"`),
  );
}

// One key press through WebDriver's keyboard.
const keys = { Escape: "\uE00C", Enter: "\uE007", Tab: "\uE004" };
async function press(...sequence) {
  const actions = [];
  for (const k of sequence) {
    for (const ch of keys[k] ?? k)
      actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
  }
  await s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await s.cmd("DELETE", "/actions");
}

const exists = (selector) => s.exec(`return !!document.querySelector(arguments[0])`, [selector]);

test(
  "every screen and state reads through AT-SPI, passes axe-core and moves the focus to the screen",
  { skip: missing ? `${missing} is missing` : false },
  async () => {
    await s.use("main");
    await waitFor(() => exists('[data-slot="sign-in-gate"]'), { what: "the sign-in view" });
    await check("main", "sign-in");
    // The page keeps its language; the application's content is marked Russian.
    assert.deepEqual(
      await s.exec(`return [document.documentElement.lang, document.getElementById("root").lang]`),
      ["en", "ru"],
    );

    // Onboarding: the simulated desktop is a Mac, four steps.
    await s.signIn();
    const steps = ["Доступ к клавишам", "Универсальный доступ", "Микрофон", "Первая диктовка"];
    await waitFor(() => exists('[data-slot="step-counter"]'), { what: "onboarding" });
    await check("main", "onboarding-1");
    await s.clickWhenShown("Открыть настройки");
    await assertFocusOnScreen(steps[1], "onboarding step 2");
    await s.clickWhenShown("Открыть настройки");
    await assertFocusOnScreen(steps[2], "onboarding step 3");
    await check("main", "onboarding-3");
    await s.clickWhenShown("Разрешить");
    await assertFocusOnScreen(steps[3], "onboarding step 4");
    await check("main", "onboarding-4");
    await s.clickWhenShown("Пропустить");
    await waitFor(
      () => s.exec(`return !document.querySelector('[data-slot="onboarding-layer"]')`),
      { what: "the panel alone" },
    );
    await assertFocusOnScreen("Talvo", "home after onboarding");
    await check("main", "home-empty");

    // A push-to-talk press without a microphone fails: the banner, then Esc closes it.
    await control(s.sock, "hotkeys.press", { shortcut: "CmdOrCtrl+Alt+Space" });
    await control(s.sock, "hotkeys.release", { shortcut: "CmdOrCtrl+Alt+Space" });
    await waitFor(() => exists('[data-slot="error-banner"]'), { what: "the error banner" });
    await check("main", "error-banner");
    await press("Escape");
    await waitFor(async () => !(await exists('[data-slot="error-banner"]')), {
      what: "the banner closed by Esc",
    });
    await assertFocusOnScreen("Talvo", "banner closed");

    // Settings and each detail screen; Esc goes back.
    await control(s.sock, "mic.add", {
      name: "USB Audio Device Pro Studio Condenser Microphone With A Very Long Name (Analog Stereo)",
      hz: 440,
    });
    await s.clickWhenShown("Настройки");
    await assertFocusOnScreen("Настройки", "settings");
    await s.waitText(/Текущая версия v/);
    await check("main", "settings");
    for (const [title, id] of settingsDetails) {
      await s.clickWhenShown(title, "[data-slot=settings-row] button");
      await assertFocusOnScreen(title, `detail ${id}`);
      if (id === "mic") {
        await s.waitText(/Very Long Name/);
        await s.clickWhenShown(
          "USB Audio Device Pro Studio Condenser Microphone With A Very Long Name (Analog Stereo)",
        );
        // The chosen microphone is the selected option of a list box.
        await waitFor(
          () => {
            const tree = atspi("main");
            const chosen = tree.find((o) => o.selected && /Very Long Name/.test(o.name));
            return (
              chosen &&
              /list item|option/.test(chosen.role) &&
              tree.some((o) => o.role === "list box")
            );
          },
          { what: "the chosen microphone as the selected option" },
        );
      }
      if (id === "about") await s.waitText(/Версия\s*v/);
      await check("main", `detail-${id}`);
      await press("Escape");
      await assertFocusOnScreen("Настройки", `back from ${id}`);
    }
    // The long microphone name is cut in its row: the title keeps its width, nothing runs past
    // the window, and the full name is the value's accessible name.
    const micRow =
      await s.exec(`const row = [...document.querySelectorAll('[data-slot="settings-row"]')]
      .find((r) => r.textContent.startsWith("Микрофон"));
    const [title, value] = [row.querySelector('[data-slot="row-title"]'), row.querySelector('[data-slot="row-value"]')];
    return { title: title.getBoundingClientRect().width, titleFull: title.scrollWidth,
      right: row.getBoundingClientRect().right, window: document.documentElement.clientWidth,
      valueCut: value.scrollWidth > value.clientWidth, tip: value.getAttribute("title") };`);
    // scrollWidth is a whole number of pixels: the layout's width is compared at that precision
    // (it came out as 69.99999237 beside a scrollWidth of 70 for an uncut title).
    assert.ok(Math.round(micRow.title) >= micRow.titleFull, JSON.stringify(micRow));
    assert.ok(micRow.right <= micRow.window, JSON.stringify(micRow));
    assert.equal(micRow.valueCut, true);
    assert.match(micRow.tip, /Very Long Name \(Analog Stereo\)$/);
    await keepScreenshot(s, "a11y-settings-long-microphone");
    const rowNames = atspi("main").filter((o) => o.role === "push button" && o.name === "Микрофон");
    assert.equal(rowNames.length, 1, "the microphone row is named by its title alone");
    assert.match(rowNames[0].description, /Very Long Name \(Analog Stereo\)/);

    await press("Escape");
    await assertFocusOnScreen("Talvo", "back to home");

    // History with dictations, the search, and Esc clearing it.
    await s.sql(
      "INSERT INTO history (raw, polished, app_name, duration_ms) VALUES ($1, $2, $3, $4)",
      ["первая диктовка для проверки", "Первая диктовка для проверки.", "Notes", 4000],
    );
    await s.sql(
      "INSERT INTO history (raw, polished, app_name, duration_ms) VALUES ($1, $2, NULL, $3)",
      ["release notes", "", 2000],
    );
    await s.cmd("POST", "/refresh", {});
    await waitFor(() => exists('[data-slot="dictation-card"]'), { what: "the recent dictations" });
    await check("main", "home-with-history");
    await s.clickWhenShown("История", "[data-slot=settings-row] button");
    await assertFocusOnScreen("История", "history");
    await s.exec(`document.querySelector('[data-slot="search-field"] input').focus()`);
    await press(..."relea");
    await waitFor(
      async () =>
        (await s.exec(
          `return document.querySelectorAll('[data-slot="dictation-card"]').length`,
        )) === 1,
      { what: "the search result" },
    );
    await check("main", "history-search");
    await press("Escape");
    await waitFor(
      async () =>
        (await s.exec(
          `return document.querySelector('[data-slot="search-field"] input').value`,
        )) === "",
      { what: "the search cleared by Esc" },
    );
    assert.equal(
      await exists('[data-kind="history"]'),
      true,
      "Esc in the search stays on the screen",
    );
    await s.exec(`document.querySelector('[data-slot="dictation-card"]').focus()`);
    await press("Enter");
    await waitFor(() => exists('[data-slot="dictation-card"][aria-expanded="true"]'), {
      what: "an expanded card",
    });
    await check("main", "history-expanded");
    await s.clickWhenShown("Назад");
    await assertFocusOnScreen("Talvo", "back from history");

    // Dictionary: the add form and the term editor close on Esc; adding and deleting move the
    // focus to the screen.
    await s.clickWhenShown("Словарь", "[data-slot=settings-row] button");
    await assertFocusOnScreen("Словарь", "dictionary");
    await check("main", "dictionary-empty");
    await s.clickWhenShown("Добавить термин");
    await waitFor(() => exists('[data-slot="add-term-form"]'), { what: "the add form" });
    await check("main", "dictionary-add-form");
    await press("Escape");
    await waitFor(async () => !(await exists('[data-slot="add-term-form"]')), {
      what: "the add form closed by Esc",
    });
    await assertFocusOnScreen("Словарь", "add form closed");
    await s.clickWhenShown("Добавить термин");
    await waitFor(
      () => s.exec(`return !!document.activeElement?.closest('[data-slot="add-term-form"]')`),
      { what: "the term input" },
    );
    await press(..."Kubernetes", "Enter");
    await waitFor(() => exists('[data-slot="term-row"]'), { what: "the added term" });
    await assertFocusOnScreen("Словарь", "term added");
    await check("main", "dictionary-term");
    await s.clickWhenShown("Редактировать");
    await waitFor(() => exists('[data-slot="term-row"] input'), { what: "the term editor" });
    await check("main", "dictionary-editor");
    await s.exec(`document.querySelector('[data-slot="term-row"] input').focus()`);
    await press("Escape");
    await waitFor(async () => !(await exists('[data-slot="term-row"] input')), {
      what: "the editor closed by Esc",
    });
    assert.equal(
      await exists('[data-kind="dictionary"]'),
      true,
      "Esc in the editor stays on the screen",
    );
    await s.clickWhenShown("Удалить");
    await waitFor(async () => !(await exists('[data-slot="term-row"]')), {
      what: "the deleted term",
    });
    await assertFocusOnScreen("Словарь", "term deleted");

    // The overlay's states, as the main window sends them.
    await s.use("main");
    const emit = async (event, payload) => {
      await s.use("main");
      const r = await s.invoke("plugin:event|emit_to", { target: "overlay", event, payload });
      assert.equal(r.ok, true, r.error);
    };
    const pillNames = {
      idle: "Ожидание",
      recording: "Запись",
      transcribing: "Распознавание",
      pasting: "Вставка",
      error: "Ошибка",
    };
    for (const [state, extra] of pillStates) {
      await emit("talvo://pipeline-state", state);
      await emit("talvo://latched", extra === "latched");
      await emit("talvo://paste-hint", extra === "paste-hint");
      await emit("talvo://overlay-toast", extra === "toast" ? "Скопировано" : null);
      await s.use("overlay");
      await waitFor(
        () =>
          s.exec(
            `const row = document.querySelector('[data-slot="overlay"]');
      return row && row.getAttribute("data-state") === arguments[0] &&
        [...row.children].every((b) => getComputedStyle(b).opacity === "1");`,
            [state],
          ),
        { what: `overlay ${state}` },
      );
      await waitFor(() => atspi("overlay").some((o) => o.name.startsWith(pillNames[state])), {
        timeout: 8000,
        what: `the pill's name in state ${state}`,
      });
      await check("overlay", `overlay-${state}${extra ? `-${extra}` : ""}`);
    }
    await emit("talvo://overlay-toast", null);
  },
);
