// The whole application's clipboard around a dictation, against real applications on a private
// X11 desktop (x11_desktop.mjs) with its real backends: a previous clipboard that offers a text
// and an image together comes back with both; a clipboard owner that sends its text by INCR a
// byte every 0.9 s costs each dictation only its saved clipboard (every dictation lands, the
// application lives on, and the next owner's clipboard comes back); a Firefox ESR password
// field whose page is busy 150-700 ms when the paste key arrives gets the dictated text, not
// the restored clipboard; LXTerminal gets the text typed, its clipboard never touched.
// The page's fields are read from its title (their UTF-8 bytes in hexadecimal), the terminal's
// text from the file its `cat` writes.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { Session, startStandIns, waitFor, windows } from "./harness.mjs";
import { holdAndSpeak, hotkeys } from "./road.mjs";
import { X11Desktop, desktopToolsMissing } from "./x11_desktop.mjs";

const missing =
  desktopToolsMissing({ secrets: true }) ??
  ["firefox-esr", "lxterminal", "xprop"].find(
    (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0,
  );
const skip = missing ? `${missing} is missing` : false;

let x11, standIns, s, hands, gtk;

before(async () => {
  if (missing) return;
  x11 = await X11Desktop.start({ secrets: true, microphone: true });
  hands = await x11.hands();
  gtk = x11.handsApp;
  standIns = await startStandIns();
  s = await Session.start([], { desktop: x11.env, output: path.join(x11.work, "talvo.log") });
  await s.signInWith(await standIns.session(), { onboarded: true });
  await s.waitText(/Слов всего/);
});

after(async () => {
  const artefacts = process.env.TALVO_E2E_ARTEFACTS;
  if (x11 && artefacts) {
    fs.mkdirSync(artefacts, { recursive: true });
    fs.copyFileSync(
      path.join(x11.work, "talvo.log"),
      path.join(artefacts, "clipboard-x11-talvo.log"),
    );
  }
  await s?.end();
  await standIns?.stop();
  await x11?.stop();
});

const hex = (text) => Buffer.from(text).toString("hex");

async function activeIs(windowClass) {
  await waitFor(
    () => {
      const w = x11.activeWindow();
      return w && (w.class === windowClass || w.instance === windowClass);
    },
    { what: `${windowClass} active` },
  );
}

// A push-to-talk dictation by the hot key while `windowClass` is active.
async function dictate(windowClass, text) {
  await standIns.script("product", "/api/dictate", [{ text }]);
  await activeIs(windowClass);
  await holdAndSpeak({ desktop: hands }, hotkeys.ptt);
}

async function clipboardBecomes(want, what) {
  let seen;
  await waitFor(async () => (seen = await hands.clipboard()) === want, { what }).catch((e) => {
    throw new Error(`${e.message} (the clipboard holds ${JSON.stringify(seen)})`);
  });
}

// The page: a textarea (focused at load) and a password field (F2 focuses it), their values in
// the title (kept short: the browser cuts a long title, so F4 empties both fields). The page is busy when the paste key reaches the password field, for 150, 400 and
// 700 ms in turn, as a page doing its own work on key presses is; the browser reads the
// clipboard only after that.
const page = `<!doctype html>
<meta charset="utf-8"><title>loading</title>
<textarea id="area" style="width: 90%; height: 8em"></textarea>
<p><input id="pw" type="password" autocomplete="off">
<script>
const area = document.getElementById("area");
const pw = document.getElementById("pw");
const hex = (s) => [...new TextEncoder().encode(s)].map((b) => b.toString(16).padStart(2, "0")).join("");
const show = () => { document.title = "area:" + hex(area.value) + " pw:" + hex(pw.value); };
const busy = [150, 400, 700];
let pastes = 0;
area.addEventListener("input", show);
pw.addEventListener("input", show);
addEventListener("keydown", (e) => {
  if (e.key === "F2") { e.preventDefault(); pw.focus(); }
  if (e.key === "F4") { e.preventDefault(); area.value = pw.value = ""; show(); }
});
pw.addEventListener("keydown", (e) => {
  if (!e.ctrlKey || e.key !== "v") return;
  const until = performance.now() + busy[pastes++ % busy.length];
  while (performance.now() < until) {}
});
addEventListener("load", () => { area.focus(); show(); });
</script>
`;

function pageFields() {
  const m = /^area:([0-9a-f]*) pw:([0-9a-f]*)/.exec(x11.activeWindow()?.title ?? "");
  if (!m) return null;
  const text = (h) => Buffer.from(h, "hex").toString("utf8");
  return { area: text(m[1]), pw: text(m[2]) };
}
async function pageHolds(field, want, what) {
  let seen;
  await waitFor(() => (seen = pageFields()?.[field]) === want, { what }).catch((e) => {
    x11.picture("clipboard-x11-failed");
    throw new Error(`${e.message}: ${JSON.stringify(seen)}, wanted ${JSON.stringify(want)}`);
  });
}

// 2 × 2 RGBA, every channel different, in the hands' wire form.
const pixels = Buffer.from(Array.from({ length: 16 }, (_, i) => 17 * i + 3));
const image = `image 2 2 ${pixels.toString("hex")}`;

// Firefox with the page, started once; both fields empty.
let firefox = false;
async function emptyPage() {
  if (!firefox) {
    await x11.launchFirefox(page);
    firefox = true;
  } else {
    await activeIs("firefox-esr");
    await hands.tap("F4");
  }
  // A first start on a fresh profile takes a while on a busy machine.
  await waitFor(() => pageFields()?.area === "" && pageFields()?.pw === "", {
    timeout: 90000,
    what: "the page in Firefox, its fields empty",
  });
}

test(
  "Firefox ESR: a previous clipboard of a text and an image comes back with both",
  { skip },
  async () => {
    await emptyPage();
    const cells = "Ячейки A1:B2\t42";
    assert.equal(await gtk.request(`copy-both ${hex(cells)} 2 2 ${pixels.toString("hex")}`), "ok");
    const text = "Таблица, café";
    await dictate("firefox-esr", text);
    await pageHolds("area", `${text} `, "the dictation in Firefox");
    await clipboardBecomes(cells, "the text given back beside the image");
    assert.equal(await gtk.request("clipboard-image"), image);
  },
);

test(
  "Firefox ESR: an owner that trickles its text costs each dictation only its saved clipboard",
  { skip },
  async () => {
    // At a byte every 0.9 s the whole text would take over a minute to arrive.
    const slow = "a clipboard that takes more than a minute to arrive";
    for (const text of ["Первая диктовка", "Вторая диктовка", "Третья диктовка"]) {
      await emptyPage();
      assert.equal(await gtk.request(`copy-trickle 900 ${hex(slow)}`), "ok");
      await dictate("firefox-esr", text);
      await pageHolds("area", `${text} `, `"${text}" in Firefox behind a stalled owner`);
      // Nothing could be saved: the dictated text stays on the clipboard.
      await clipboardBecomes(`${text} `, `"${text}" left on the clipboard`);
    }
    assert.ok((await windows(s.sock)).main, "the application is still there");
    // A well-behaved owner afterwards gets its clipboard back.
    await emptyPage();
    await hands.setClipboard("после медленного");
    await dictate("firefox-esr", "Четвёртая");
    await pageHolds("area", "Четвёртая ", "the dictation after the stalled owner");
    await clipboardBecomes("после медленного", "the clipboard given back after the stall");
  },
);

test(
  "Firefox ESR: a password field whose page reads the paste key late gets the dictated text",
  { skip },
  async () => {
    for (const [i, text] of ["Пароль один", "Пароль два", "Пароль три"].entries()) {
      await emptyPage();
      await hands.tap("F2");
      const previous = `секрет ${i}`;
      await hands.setClipboard(previous);
      await dictate("firefox-esr", text);
      await pageHolds("pw", `${text} `, `"${text}" in the password field, not "${previous}"`);
      await clipboardBecomes(previous, "the clipboard given back after the password field");
    }
    x11.picture("clipboard-x11-firefox");
  },
);

test("LXTerminal: a dictation is typed, the clipboard never touched", { skip }, async () => {
  const out = path.join(x11.work, "lxterminal.out");
  // Non-canonical, no echo: the bytes arrive as typed.
  await x11.launchApp(["lxterminal", `--command=sh -c 'stty -icanon -echo; exec cat > ${out}'`], {
    windowClass: "lxterminal",
  });
  await waitFor(() => fs.existsSync(out), { what: "the terminal's cat" });
  await hands.setClipboard("before: LXTerminal");
  const owner = await gtk.request("clipboard-owner");
  const text = "echo Привет, LXTerminal";
  await dictate("lxterminal", text);
  let seen;
  await waitFor(() => (seen = fs.readFileSync(out, "utf8")) === `${text} `, {
    what: "the dictation in LXTerminal",
  }).catch((e) => {
    x11.picture("clipboard-x11-lxterminal-failed");
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  assert.equal(await gtk.request("clipboard-owner"), owner, "the clipboard changed hands");
  assert.equal(await hands.clipboard(), "before: LXTerminal");
  x11.picture("clipboard-x11-lxterminal");
});
