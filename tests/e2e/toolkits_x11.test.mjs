// The whole application against toolkits whose focused field is harder to find, on a private X11
// desktop (x11_desktop.mjs) with its real backends: gnome-text-editor (GTK 4, which offers no
// Collection interface and marks only its windows as showing) gets a pasted dictation, the
// previous clipboard back and no paste hint; Tk windows, which do not say their process
// (_NET_WM_PID) and export nothing to AT-SPI, in front of Firefox ESR whose page keeps a focused
// button, get a pasted and a typed dictation; and the desktop's accessibility switch, on while
// the application runs, is left on by a kill -9 and turned off by the next start's exit.
// The preflight times of the pastes are printed as diagnostics.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Session, bin, sleep, startStandIns, waitFor } from "./harness.mjs";
import { holdAndSpeak, hotkeys } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing({ secrets: true }) ??
  ["gnome-text-editor", "wish", "firefox-esr", "xprop", "gdbus", "gsettings"].find(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  );
const skip = missing ? `${missing} is missing` : false;

let x11, standIns, s, hands, dir, log;

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  dir = path.join(x11.work, "files");
  fs.mkdirSync(dir);
  log = path.join(x11.work, "talvo.log");
  hands = await x11.hands();
  standIns = await startStandIns();
});

after(async () => {
  const artefacts = process.env.TALVO_E2E_ARTEFACTS;
  if (x11 && artefacts && fs.existsSync(log)) {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.copyFileSync(log, path.join(artefacts, "toolkits-x11-talvo.log"));
  }
  await s?.end();
  await standIns?.stop();
  await x11?.stop();
});

// The application signed in, started by the first case that dictates.
async function session() {
  if (s) return s;
  s = await Session.start([], { desktop: x11.env, output: log });
  await s.signInWith(await standIns.session(), { onboarded: true });
  await s.waitText(/Слов всего/);
  return s;
}

const run = (command, args) =>
  spawnSync(command, args, { env: x11.childEnv, encoding: "utf8" }).stdout?.trim() ?? "";

// ---- the accessibility switch -------------------------------------------------------------------

// The switch as the session's bus launcher answers it, the setting it keeps it in, and the
// process our record of it names (null: no record).
function accessibilitySwitch() {
  const record = path.join(x11.childEnv.HOME, ".local/state/talvo/accessibility-switch");
  const status = run("gdbus", [
    "call",
    "--session",
    "-d",
    "org.a11y.Bus",
    "-o",
    "/org/a11y/bus",
    "-m",
    "org.freedesktop.DBus.Properties.Get",
    "org.a11y.Status",
    "IsEnabled",
  ]);
  return {
    on: status === "(<true>,)",
    // dconf keeps the setting in the home folder of the session bus's services, not in the one
    // the desktop gives its applications.
    persisted:
      spawnSync("gsettings", ["get", "org.gnome.desktop.interface", "toolkit-accessibility"], {
        env: { ...x11.childEnv, HOME: process.env.HOME },
        encoding: "utf8",
      }).stdout?.trim() ?? "",
    recordOf: fs.existsSync(record)
      ? Number(/^pid (\d+)$/m.exec(fs.readFileSync(record, "utf8"))?.[1])
      : null,
  };
}

// The application started as from the desktop's menu, without the test driver.
function startPlain() {
  const out = fs.openSync(log, "a");
  const child = spawn(bin, [], { env: x11.childEnv, stdio: ["ignore", out, out] });
  fs.closeSync(out);
  child.exited = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal })),
  );
  return child;
}

test(
  "the accessibility switch: left on by a kill -9, taken back by the next start, off at its exit",
  { skip },
  async () => {
    assert.deepEqual(accessibilitySwitch(), { on: false, persisted: "false", recordOf: null });
    const killed = startPlain();
    let now;
    await waitFor(
      () => {
        now = accessibilitySwitch();
        return now.on && now.persisted === "true" && now.recordOf === killed.pid;
      },
      { what: "the switch on and recorded" },
    ).catch((e) => {
      killed.kill("SIGKILL");
      throw new Error(`${e.message}: ${JSON.stringify(now)} (pid ${killed.pid})`);
    });
    killed.kill("SIGKILL");
    await killed.exited;
    // Nothing runs at a kill; the record stays behind.
    assert.deepEqual(accessibilitySwitch(), { on: true, persisted: "true", recordOf: killed.pid });

    const next = startPlain();
    await waitFor(() => accessibilitySwitch().recordOf === next.pid, {
      what: "the next start taking the record over",
    });
    assert.equal(accessibilitySwitch().on, true);
    // Up and running (its main window shown), it ends on a SIGTERM as on a logout.
    await waitFor(() => run("xwininfo", ["-root", "-tree"]).includes('"Talvo": ('), {
      what: "the main window",
    });
    next.kill("SIGTERM");
    assert.deepEqual(await next.exited, { code: 0, signal: null });
    assert.deepEqual(accessibilitySwitch(), { on: false, persisted: "false", recordOf: null });
  },
);

// ---- dictations ---------------------------------------------------------------------------------

async function activeIs(windowClass) {
  await waitFor(
    () => {
      const w = x11.activeWindow();
      return w && (w.class === windowClass || w.instance === windowClass);
    },
    { what: `${windowClass} active` },
  );
}

async function clipboardBecomes(want, what) {
  let seen;
  await waitFor(async () => (seen = await hands.clipboard()) === want, { what }).catch((e) => {
    throw new Error(`${e.message} (the clipboard holds ${JSON.stringify(seen)})`);
  });
}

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

// The log lines of the newest paste into `bundleId`: its preflight status and time.
function lastPaste(bundleId) {
  const lines = fs.readFileSync(log, "utf8").split("\n");
  const at = lines.findLastIndex((l) => l.includes(`at_paste=${bundleId} `));
  const status = / preflight=(.*)$/.exec(lines[at] ?? "")?.[1];
  const ms = lines
    .slice(at)
    .map((l) => /paste: clipboard (?:done|skipped); preflight_ms=(\d+)/.exec(l)?.[1])
    .find((v) => v !== undefined);
  return { status, ms: ms === undefined ? null : Number(ms) };
}

// Whether the overlay showed the paste hint at any moment until `until` settles.
async function hintShownDuring(until) {
  await s.use("overlay");
  let shown = false;
  let done = false;
  const watching = (async () => {
    while (!done) {
      shown ||= await s.exec(`return !!document.querySelector('[data-slot="paste-hint"]')`);
      await sleep(100);
    }
  })();
  try {
    await until();
    // The pipeline answers the hint right after the paste; the overlay shows it a moment later.
    await sleep(500);
  } finally {
    done = true;
    await watching;
    await s.use("main");
  }
  return shown;
}

async function dictate(windowClass, text) {
  await standIns.script("product", "/api/dictate", [{ text }]);
  await activeIs(windowClass);
  await holdAndSpeak({ desktop: hands }, hotkeys.ptt);
}

test(
  "gnome-text-editor (GTK 4): a dictation pasted, the clipboard back, no paste hint",
  { skip },
  async (t) => {
    await session();
    const file = path.join(dir, "notes.txt");
    fs.writeFileSync(file, "");
    await x11.launchApp(["gnome-text-editor", "--standalone", file], {
      windowClass: "gnome-text-editor",
    });
    await sleep(500);
    const text = "Привет из GTK 4, café";
    await hands.setClipboard("before: GTK 4");
    let seen;
    const shown = await hintShownDuring(async () => {
      await dictate("gnome-text-editor", text);
      // Saves until the file holds the text.
      await waitFor(
        async () => {
          await activeIs("gnome-text-editor");
          await hands.tap("Ctrl+s");
          await sleep(300);
          return (seen = fs.readFileSync(file, "utf8").replace(/\n$/, "")) === `${text} `;
        },
        { what: "the dictation in gnome-text-editor" },
      ).catch((e) => {
        x11.picture("toolkits-x11-gnome-text-editor-failed");
        throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
      });
    });
    x11.picture("toolkits-x11-gnome-text-editor");
    const paste = lastPaste("org.gnome.TextEditor");
    t.diagnostic(`gnome-text-editor preflight: ${paste.status}, ${paste.ms} ms`);
    assert.equal(paste.status, "editable");
    await clipboardBecomes("before: GTK 4", "the clipboard given back in gnome-text-editor");
    assert.equal(shown, false, "the paste hint was shown although the text landed");
    assert.equal(await historyApp(text), "Text Editor");
  },
);

// A page whose button has the focus: Firefox keeps it marked focused while another window is
// active. The title says when the button has it.
const buttonPage = `<!doctype html>
<meta charset="utf-8"><title>loading</title>
<button id="b">Nothing to type into</button>
<script>
const b = document.getElementById("b");
b.addEventListener("focus", () => { document.title = "button focused"; });
addEventListener("load", () => b.focus());
</script>
`;

// Whether Firefox's tree, as a screen reader reads it, has a focused push button.
function firefoxButtonFocused() {
  const script = `
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
def focused(node, depth):
    if depth > 40: return False
    states = node.get_state_set()
    if node.get_role() == Atspi.Role.PUSH_BUTTON and states.contains(Atspi.StateType.FOCUSED): return True
    return any(focused(node.get_child_at_index(i), depth + 1) for i in range(node.get_child_count()))
desktop = Atspi.get_desktop(0)
apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
print(any(a is not None and a.get_name() == "Firefox" and focused(a, 0) for a in apps))
`;
  return run("/usr/bin/python3", ["-c", script]) === "True";
}

// A Tk text field that writes its content to a file at every change. Tk names its window class
// after the script (WM_CLASS `name`) and sets no _NET_WM_PID.
async function tkField(name) {
  const script = path.join(dir, name);
  const out = path.join(dir, `${name}.out`);
  fs.writeFileSync(
    script,
    `wm title . "Tk ${name}"
text .t -width 50 -height 6
pack .t
focus .t
set out [lindex $argv 0]
proc save {} {
  set f [open $::out w]
  fconfigure $f -encoding utf-8
  puts -nonewline $f [.t get 1.0 {end - 1 chars}]
  close $f
  .t edit modified 0
}
bind .t <<Modified>> save
`,
  );
  fs.writeFileSync(out, "");
  await x11.launchApp(["wish", script, out], { windowClass: name });
  const id = x11.activeWindow().id;
  assert.match(run("xprop", ["-id", id, "_NET_WM_PID"]), /not found/);
  return {
    name,
    async holds(want, what) {
      let seen;
      await waitFor(() => (seen = fs.readFileSync(out, "utf8")) === want, { what }).catch((e) => {
        x11.picture(`toolkits-x11-${name}-failed`);
        throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
      });
    },
  };
}

test(
  "Tk windows without _NET_WM_PID in front of Firefox's focused button: pasted and typed dictations land in Tk",
  { skip },
  async (t) => {
    await session();
    await x11.launchFirefox(buttonPage);
    await waitFor(() => x11.activeWindow()?.title.startsWith("button focused"), {
      timeout: 90000,
      what: "the page's button focused in Firefox",
    });
    // What made the fault: another application's focused element on the accessibility bus.
    await waitFor(firefoxButtonFocused, { timeout: 30000, what: "Firefox's focused button" });

    // A pasted dictation (Tk is no terminal).
    const pasted = await tkField("talvo-tk");
    const text = "Привет в Tk, naïve";
    await dictate("talvo-tk", text);
    await pasted.holds(`${text} `, "the pasted dictation in Tk");
    assert.equal(await historyApp(text), "Talvo-tk");
    const paste = lastPaste("Talvo-tk");
    t.diagnostic(`Tk preflight: ${paste.status}, ${paste.ms} ms`);
    // Tk exports nothing: the field cannot be read, so the paste is not taken for a text field.
    assert.equal(paste.status, "unknown");

    // A typed dictation: a Tk window named as a terminal gets typed text.
    const typed = await tkField("xterm");
    const typedText = "echo Съешь ещё, déjà vu";
    await dictate("xterm", typedText);
    await typed.holds(`${typedText} `, "the typed dictation in Tk");
    await pasted.holds(`${text} `, "nothing more in the first Tk window");
    assert.equal(firefoxButtonFocused(), true, "Firefox's button kept its focus");
    x11.picture("toolkits-x11-tk");
  },
);
