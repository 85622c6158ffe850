// Typed text on a private X11 desktop (x11_desktop.mjs) with the application on its real
// backends and the us,ru layout (the Menu key switching the group), dictated by the hot key into
// xterm (whose `cat` writes the bytes it gets to a file): exact with Caps Lock and Num Lock on,
// in either group, the locks left on; a mixed 2,000-character text with the second group locked,
// exact, with the keyboard-map changes it made and the window manager's activation of another
// window right after typing (printed beside the same activation before); Esc stopping a long
// typing, the whole text then on the clipboard; and spare keycodes that a killed run left mapped
// cleared at the next start, while what another client mapped stays.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { after, before, test } from "node:test";
import { Session, bin, sleep, startStandIns, waitFor } from "./harness.mjs";
import { holdAndSpeak, hotkeys } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing({ secrets: true }) ??
  ["xterm", "xset", "xmodmap"].find(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  );
const skip = missing ? `${missing} is missing` : false;

let x11, standIns, s, hands, dir;

async function startApp(log) {
  return Session.start([], { desktop: x11.env, output: path.join(x11.work, log) });
}

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  dir = path.join(x11.work, "files");
  fs.mkdirSync(dir);
  // Set once the window manager is connected (Xvfb resets the map when its last client leaves).
  assert.equal(
    spawnSync("setxkbmap", ["-layout", "us,ru", "-option", "grp:menu_toggle"], {
      env: x11.childEnv,
    }).status,
    0,
  );
  hands = await x11.hands();
  standIns = await startStandIns();
  s = await startApp("talvo.log");
  await s.signInWith(await standIns.session(), { onboarded: true });
  await s.waitText(/Слов всего/);
});

after(async () => {
  const artefacts = process.env.TALVO_E2E_ARTEFACTS;
  if (x11 && artefacts) {
    fs.mkdirSync(artefacts, { recursive: true });
    for (const log of ["talvo.log", "talvo-restarted.log"]) {
      const file = path.join(x11.work, log);
      if (fs.existsSync(file)) fs.copyFileSync(file, path.join(artefacts, `typing-x11-${log}`));
    }
  }
  await s?.end();
  await standIns?.stop();
  await x11?.stop();
});

function xset() {
  return spawnSync("xset", ["q"], { env: x11.childEnv, encoding: "utf8" }).stdout;
}
// The locks as the keyboard's indicators show them, and the active group (0 or 1).
function locks() {
  const q = xset();
  return { caps: /Caps Lock:\s+on/.test(q), num: /Num Lock:\s+on/.test(q) };
}
const group = () => (/Group 2:\s+on/.test(xset()) ? 1 : 0);

async function lockGroup(want) {
  if (group() !== want) await hands.tap("ISO_Next_Group");
  await waitFor(() => group() === want, { what: `keyboard group ${want}` });
}
async function setLocks(want) {
  const now = locks();
  if (now.caps !== want.caps) await hands.tap("Caps_Lock");
  if (now.num !== want.num) await hands.tap("Num_Lock");
  await waitFor(() => locks().caps === want.caps && locks().num === want.num, {
    what: `the locks ${JSON.stringify(want)}`,
  });
}

// The whole keyboard map as xmodmap prints it: keycode -> its keysyms ("" when empty).
function keymap() {
  const out = spawnSync("xmodmap", ["-pke"], { env: x11.childEnv, encoding: "utf8" }).stdout;
  const map = new Map();
  for (const line of out.split("\n")) {
    const m = /^keycode\s+(\d+) =(.*)$/.exec(line);
    if (m) map.set(Number(m[1]), m[2].trim());
  }
  return map;
}
function xmodmap(expression) {
  assert.equal(spawnSync("xmodmap", ["-e", expression], { env: x11.childEnv }).status, 0);
}

// A terminal whose `cat` writes what it gets to a file: non-canonical, so the bytes arrive as
// typed (echoed on the screen for the pictures).
async function terminal(name) {
  const out = path.join(dir, `${name}.out`);
  await x11.launchApp(
    [
      "xterm",
      "-name",
      name,
      "-fa",
      "DejaVu Sans Mono",
      "-e",
      "sh",
      "-c",
      `stty -icanon; exec cat > ${out}`,
    ],
    {
      windowClass: name,
    },
  );
  await waitFor(() => fs.existsSync(out), { what: "the terminal's cat" });
  // cat takes over the terminal a moment after the redirection made the file.
  await sleep(300);
  return { name, read: () => fs.readFileSync(out, "utf8") };
}

// A push-to-talk dictation by the hot key into the terminal, which must be active.
async function dictate(term, text) {
  await standIns.script("product", "/api/dictate", [{ text }]);
  await waitFor(() => x11.activeWindow()?.instance === term.name, { what: `${term.name} active` });
  await holdAndSpeak({ desktop: hands }, hotkeys.ptt);
}

async function holds(term, want, what, { timeout = 15000 } = {}) {
  let seen;
  await waitFor(() => (seen = term.read()) === want, { timeout, interval: 20, what }).catch((e) => {
    x11.picture(`typing-x11-${term.name}-failed`);
    const tail = (t) => JSON.stringify(t.slice(-80));
    throw new Error(
      `${e.message}: ${seen.length} characters ending ${tail(seen)}, wanted ${want.length} ending ${tail(want)}`,
    );
  });
}

async function clipboardBecomes(want, what) {
  let seen;
  await waitFor(async () => (seen = await hands.clipboard()) === want, { what }).catch((e) => {
    throw new Error(`${e.message} (the clipboard holds ${JSON.stringify(seen?.slice(0, 80))})`);
  });
}

// Milliseconds until the window manager makes the GTK test application active after it asked
// (asked again every half second, as a window the manager is busy with may miss a request).
async function activationMs(app) {
  const start = performance.now();
  for (;;) {
    await app.request("focus entry");
    const asked = performance.now();
    while (performance.now() - asked < 500) {
      if ((await app.request("active")) === "yes") return Math.round(performance.now() - start);
      await sleep(5);
    }
    if (performance.now() - start > 60000) throw new Error("the window never became active");
  }
}

test(
  "Caps Lock and Num Lock on: Latin and Cyrillic typed exactly into xterm in either group, the locks stay on",
  { skip },
  async () => {
    const text = "abc ABC Привет ПРИВЕТ ёЁ café É 123 +-*/ x";
    const term = await terminal("talvo-locks");
    await setLocks({ caps: true, num: true });
    try {
      let want = "";
      for (const g of [0, 1]) {
        await lockGroup(g);
        await dictate(term, text);
        want += `${text} `;
        await holds(term, want, `the dictation in xterm with group ${g} active`);
      }
      x11.picture("typing-x11-locks");
      assert.deepEqual(locks(), { caps: true, num: true });
      assert.equal(group(), 1);
    } finally {
      await lockGroup(0);
      await setLocks({ caps: false, num: false });
    }
  },
);

// The typing benchmark's text: Latin and Cyrillic, capitals, punctuation, digits, accented
// letters, a dash and line breaks.
function mixed(chars) {
  const pieces = [
    "Привет, мир! ",
    "Съешь же ещё этих мягких французских булок. ",
    "Hello, World 2024; ",
    "The quick brown fox (jumps) over the lazy dog. ",
    "Ёж и ЭХО — 42%.\n",
    "naïve café: déjà vu? ",
  ];
  let out = [];
  for (let i = 0; out.length < chars; i++) out.push(...pieces[i % pieces.length]);
  return out.slice(0, chars).join("");
}

test(
  "a mixed 2,000-character text with the second group locked: exact, a handful of map changes",
  { skip },
  async () => {
    // Another application: it counts the map changes it is told of, and the window manager
    // activates it before and right after the typing.
    const other = await x11.launchTestApp("talvo-other");
    await other.focus("entry");
    const before = [];
    for (let i = 0; i < 3; i++) {
      await activationMs(x11.handsApp);
      before.push(await activationMs(other));
    }
    const text = mixed(2000);
    assert.match(text, /\s$/);
    const term = await terminal("talvo-mixed");
    await lockGroup(1);
    try {
      const changesBefore = Number(await other.request("map-changes"));
      await dictate(term, text);
      // xterm gets each key as it is pressed: the last one arrives as the typing returns.
      // The text ends in a blank: the pipeline adds none.
      await holds(term, text, "the whole text in xterm", { timeout: 60000 });
      const afterTyping = await activationMs(other);
      // The spare keycodes are cleared a moment after the typing.
      await sleep(1500);
      const changes = Number(await other.request("map-changes")) - changesBefore;
      console.log(
        `2,000 characters, the second group locked: ${changes} keyboard-map change notices; ` +
          `another window activated in ${afterTyping} ms right after typing ` +
          `(${before.join(", ")} ms before)`,
      );
      x11.picture("typing-x11-mixed");
      // Each map change reaches a client as two notices (the core keyboard's and its device's).
      assert.ok(changes <= 8, `${changes} map change notices`);
    } finally {
      await lockGroup(0);
    }
  },
);

test(
  "Esc stops a long typing: the rest is not typed, the whole text waits on the clipboard",
  { skip },
  async () => {
    const term = await terminal("talvo-esc");
    await hands.setClipboard("before: Esc");
    // About a minute of typing.
    const text = "Долгий текст, typed on and on. ".repeat(400).trimEnd();
    await dictate(term, text);
    await waitFor(() => term.read().length >= 100, {
      timeout: 30000,
      what: "the typing under way",
    });
    await hands.tap("Escape");
    await clipboardBecomes(`${text} `, "the whole text on the clipboard");
    const typed = term.read();
    await sleep(1000);
    assert.equal(term.read(), typed, "nothing is typed after the stop");
    // Esc itself reaches the terminal too.
    const withoutEsc = typed.replace("\x1b", "");
    assert.ok(text.startsWith(withoutEsc), JSON.stringify(withoutEsc.slice(-40)));
    assert.ok(withoutEsc.length < text.length / 4, `${withoutEsc.length} characters typed`);
    x11.picture("typing-x11-esc");
  },
);

// The application's process (started through env and sh, which exec it).
function appPid(session) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (args[0] === bin && args.includes(session.sock)) return Number(entry);
  }
  return null;
}

test(
  "spare keycodes a killed run left mapped are cleared at the next start; another client's mappings stay",
  { skip },
  async () => {
    const baseline = keymap();
    const empty = [...baseline].filter(([, syms]) => syms === "").map(([code]) => code);
    const term = await terminal("talvo-kill");
    // Eight characters no key gives: they take two spare keycodes.
    const text = "é ï à — € ½ 😀 ü ".repeat(300).trimEnd();
    await dictate(term, text);
    let ours = [];
    await waitFor(
      () => {
        const now = keymap();
        ours = empty.filter((code) => now.get(code) !== "");
        return ours.length >= 2 && term.read().length >= 40;
      },
      { timeout: 30000, what: "spare keycodes mapped while typing" },
    );
    const pid = appPid(s);
    assert.ok(pid, "the application's process");
    process.kill(pid, "SIGKILL");
    await waitFor(() => !fs.existsSync(`/proc/${pid}`), { what: "the application gone" });
    await s.end();
    s = null;
    const left = keymap();
    assert.ok(
      ours.every((code) => left.get(code) !== ""),
      "the killed run left its keycodes mapped",
    );

    // Another client takes one of those keycodes, and an empty one of its own.
    const [taken, ...cleared] = ours;
    const own = empty.find((code) => !ours.includes(code));
    xmodmap(`keycode ${taken} = Greek_alpha`);
    xmodmap(`keycode ${own} = ssharp`);
    try {
      s = await startApp("talvo-restarted.log");
      await waitFor(() => cleared.every((code) => keymap().get(code) === ""), {
        what: "the killed run's keycodes cleared",
      });
      const now = keymap();
      assert.match(now.get(taken), /^Greek_alpha/);
      assert.match(now.get(own), /^ssharp/);
    } finally {
      xmodmap(`keycode ${taken} =`);
      xmodmap(`keycode ${own} =`);
    }
  },
);
