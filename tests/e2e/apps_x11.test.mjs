// The whole application against real applications of the machine, on a private X11 desktop
// (x11_desktop.mjs) with its real backends and the us,ru layout: a dictation by the hot key lands
// exactly in xterm (typed, the Russian group active), Mousepad (GTK), FeatherPad (Qt, the Russian
// group active) and a Firefox ESR textarea (a local page, a fresh profile), each pasted text
// giving the previous clipboard back and the typed one leaving it alone; Command Mode rewrites a
// selection in Mousepad and FeatherPad; copy-last then Ctrl+V pastes the last result; holding
// right Alt alone (mode "right-option-hold") dictates into Firefox without opening its menu bar.
// The editors' text is read from the file they save (Ctrl+S), the terminal's from the file its
// `cat` writes, the page's from its title (the textarea's UTF-8 bytes in hexadecimal).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Session, sleep, startStandIns, waitFor } from "./harness.mjs";
import { holdAndSpeak, hotkeys } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing({ secrets: true }) ??
  ["xterm", "mousepad", "featherpad", "firefox-esr", "xprop", "xset"].find(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  );
const skip = missing ? `${missing} is missing` : false;

// Cyrillic, accented Latin and an emoji in every dictation.
const texts = {
  xterm: "echo Привет, café",
  mousepad: "Привет из Talvo, café Ünïcödé",
  featherpad: "Съешь ещё булок, naïve déjà vu",
  firefox: "Здравствуй, мир — crème brûlée 😀",
  rightAlt: "Правый Alt, résumé",
};

let x11, standIns, s, hands, dir;

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  dir = path.join(x11.work, "files");
  fs.mkdirSync(dir);
  // Caps Lock switches the group (a key the hands can press), as on many Russian desktops.
  assert.equal(
    spawnSync("setxkbmap", ["-layout", "us,ru", "-option", "grp:caps_toggle"], {
      env: x11.childEnv,
    }).status,
    0,
  );
  hands = await x11.hands();
  standIns = await startStandIns();
  s = await Session.start([], { desktop: x11.env, output: path.join(x11.work, "talvo.log") });
  await s.signInWith(await standIns.session(), {
    onboarded: true,
    commandHotkeyMode: "command-combo",
  });
  await s.waitText(/Слов всего/);
});

after(async () => {
  // The application's log beside the pictures, for a failed run.
  const artefacts = process.env.TALVO_E2E_ARTEFACTS;
  if (x11 && artefacts) {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.copyFileSync(path.join(x11.work, "talvo.log"), path.join(artefacts, "apps-x11-talvo.log"));
  }
  await s?.end();
  await standIns?.stop();
  await x11?.stop();
});

// The active keyboard group: 0 (us) or 1 (ru), as the keyboard's group indicator shows it.
function group() {
  const q = spawnSync("xset", ["q"], { env: x11.childEnv, encoding: "utf8" }).stdout;
  return /Group 2:\s+on/.test(q) ? 1 : 0;
}
async function lockGroup(want) {
  if (group() !== want) await hands.tap("ISO_Next_Group");
  await waitFor(() => group() === want, { what: `keyboard group ${want}` });
}

async function activeIs(windowClass) {
  await waitFor(
    () => {
      const w = x11.activeWindow();
      return w && (w.class === windowClass || w.instance === windowClass);
    },
    { what: `${windowClass} active` },
  );
}

// A push-to-talk dictation by the hot key (or a held key) while `windowClass` is active.
async function dictate(windowClass, text, { hotkey = hotkeys.ptt } = {}) {
  await standIns.script("product", "/api/dictate", [{ text }]);
  await activeIs(windowClass);
  await holdAndSpeak({ desktop: hands }, hotkey);
}

// The application's name in the newest history row, once that row holds `text`.
async function historyApp(text) {
  const row = await waitFor(
    async () => {
      const [r] = await s.sql("SELECT polished, app_name FROM history ORDER BY id DESC LIMIT 1");
      return r?.polished === text ? r : null;
    },
    { what: `the history row of "${text}"` },
  );
  return row.app_name;
}

async function clipboardBecomes(want, what) {
  let seen;
  await waitFor(async () => (seen = await hands.clipboard()) === want, { what }).catch((e) => {
    throw new Error(`${e.message} (the clipboard holds ${JSON.stringify(seen)})`);
  });
}

async function fileHolds(file, want, what) {
  let seen;
  await waitFor(() => (seen = fs.readFileSync(file, "utf8")) === want, { what }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}, wanted ${JSON.stringify(want)}`);
  });
}

// A text editor on a file of its own; `saved()` saves (Ctrl+S) and waits for the file to hold
// the text (plus the line feed some editors end a file with).
async function editor(program, windowClass, { content = "", lastNewline = false } = {}) {
  const file = path.join(dir, `${program}.txt`);
  fs.writeFileSync(file, content);
  await x11.launchApp([program, file], { windowClass });
  // The editor takes keys once its text view has the focus; a moment after the window is active.
  await sleep(500);
  return {
    windowClass,
    // Saves until the file holds the text (the text may still be on its way).
    async holds(text, what) {
      const want = text + (lastNewline ? "\n" : "");
      let seen;
      await waitFor(
        async () => {
          await activeIs(windowClass);
          await hands.tap("Ctrl+s");
          await sleep(300);
          return (seen = fs.readFileSync(file, "utf8")) === want;
        },
        { what },
      ).catch((e) => {
        x11.picture(`apps-x11-${program}-failed`);
        throw new Error(`${e.message}: ${JSON.stringify(seen)}, wanted ${JSON.stringify(want)}`);
      });
    },
  };
}

async function editorRoad(ed, name, text, command) {
  const before = `before: ${name}`;
  await hands.setClipboard(before);
  await dictate(ed.windowClass, text);
  await ed.holds(`${text} `, `the dictation in ${name}`);
  await clipboardBecomes(before, `the clipboard given back in ${name}`);
  assert.equal(await historyApp(text), name);

  // Command Mode on the whole text, selected: the capture and the paste both give the clipboard
  // back.
  await hands.setClipboard(`${before}, command`);
  const sent = (await standIns.requests("product", { path: "/api/command" })).length;
  await standIns.script("product", "/api/command", [{ result: command }]);
  await hands.tap("Ctrl+a");
  await holdAndSpeak({ desktop: hands }, hotkeys.command);
  await ed.holds(command, `the rewritten selection in ${name}`);
  await clipboardBecomes(
    `${before}, command`,
    `the clipboard given back after Command Mode in ${name}`,
  );
  // FeatherPad ends the document with a line feed once it saved it; a multipart form sends a
  // line break as CR LF.
  const [req] = (await standIns.requests("product", { path: "/api/command" })).slice(sent);
  assert.equal(req?.form?.selection?.replace(/\r?\n$/, ""), `${text} `);
}

test(
  "a dictation is typed into xterm with the Russian group active, the clipboard left alone",
  { skip },
  async () => {
    const out = path.join(dir, "xterm.out");
    await hands.setClipboard("before: xterm");
    // Non-canonical, no echo: the bytes arrive as typed.
    await x11.launchApp(
      ["xterm", "-name", "talvo-xterm", "-e", "sh", "-c", `stty -icanon -echo; exec cat > ${out}`],
      {
        windowClass: "talvo-xterm",
      },
    );
    await waitFor(() => fs.existsSync(out), { what: "the terminal's cat" });
    await lockGroup(1);
    try {
      await dictate("talvo-xterm", texts.xterm);
      await fileHolds(out, `${texts.xterm} `, "the dictation in xterm");
      assert.equal(await historyApp(texts.xterm), "XTerm");
    } finally {
      await lockGroup(0);
    }
    assert.equal(await hands.clipboard(), "before: xterm");
  },
);

test(
  "Mousepad: a dictation pasted, the clipboard back, copy-last then Ctrl+V, Command Mode",
  { skip },
  async () => {
    const ed = await editor("mousepad", "mousepad");
    const rewrite = "Встреча в пятницу, café";
    await editorRoad(ed, "Mousepad", texts.mousepad, rewrite);
    // Copy-last puts the last result (the rewrite's) on the clipboard; Ctrl+V pastes it.
    await hands.setClipboard("что-то другое");
    await hands.tap(hotkeys.copy);
    await clipboardBecomes(rewrite, "the last result on the clipboard");
    await hands.tap("Ctrl+End");
    await hands.tap("Ctrl+v");
    await ed.holds(`${rewrite}${rewrite}`, "the pasted last result in Mousepad");
    x11.picture("apps-x11-mousepad");
  },
);

test(
  "FeatherPad (Qt): a dictation pasted with the Russian group active, the clipboard back, Command Mode",
  { skip },
  async () => {
    const ed = await editor("featherpad", "featherpad", { lastNewline: true });
    await lockGroup(1);
    try {
      await editorRoad(ed, "FeatherPad", texts.featherpad, "Meeting on Friday, ёлка");
    } finally {
      await lockGroup(0);
    }
  },
);

// The page shows its textarea's UTF-8 bytes in hexadecimal as its title.
const page = `<!doctype html>
<meta charset="utf-8"><title>loading</title>
<textarea id="area" style="width: 90%; height: 12em"></textarea>
<script>
const area = document.getElementById("area");
const hex = (s) => [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, "0")).join("");
const show = () => { document.title = "area:" + hex(area.value); };
area.addEventListener("input", show);
addEventListener("load", () => { area.focus(); show(); });
</script>
`;

function pageText() {
  const hex = /^area:([0-9a-f]*)/.exec(x11.activeWindow()?.title ?? "")?.[1];
  return hex === undefined ? null : Buffer.from(hex, "hex").toString("utf8");
}
async function pageHolds(want, what) {
  let seen;
  await waitFor(() => (seen = pageText()) === want, { what }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}, wanted ${JSON.stringify(want)}`);
  });
}

test(
  "Firefox ESR: a dictation pasted into a textarea, then a right-Alt hold that opens no menu bar",
  { skip },
  async () => {
    await x11.launchFirefox(page);
    // A first start on a fresh profile takes a while on a busy machine.
    await waitFor(() => pageText() === "", { timeout: 90000, what: "the page in Firefox" });

    await hands.setClipboard("before: Firefox");
    await dictate("firefox-esr", texts.firefox);
    await pageHolds(`${texts.firefox} `, "the dictation in Firefox");
    assert.equal(await historyApp(texts.firefox), "Firefox ESR");
    await clipboardBecomes("before: Firefox", "the clipboard given back in Firefox");

    await s.signInWith(await standIns.session(), { hotkeyMode: "right-option-hold" });
    await s.waitText(/Слов всего/);
    await dictate("firefox-esr", texts.rightAlt, { hotkey: "Alt_R" });
    const both = `${texts.firefox} ${texts.rightAlt} `;
    await pageHolds(both, "the right-Alt dictation in Firefox");
    // With the menu bar open the next key would go to it, not to the page.
    await hands.tap("x");
    await pageHolds(`${both}x`, "a key typed after the right-Alt hold in the textarea");
    x11.picture("apps-x11-firefox");
  },
);
