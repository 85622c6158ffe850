// Updates in the real application against the update stand-in, whose archives are signed with a
// key made for this run; the application trusts that key through --update-settings. The
// settings' "Проверить" finds the newer version; each spoilt offer ends in the row's error hint
// (an older one in "Актуальная версия") and leaves the running version current; then "Обновить",
// pressed twice at once, downloads, verifies and installs the sound one once and the "installed"
// banner shows. A second start, not from an install root, says it cannot update before any
// download.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Session, keepScreenshot, startStandIns, testTokens, waitFor } from "./harness.mjs";

let s;
let standIns;
let root;

// The row or banner as shown: its face, title and hint lines, whether a line is cut (wider than
// it shows), and whether "Обновить" is there.
const updates = () =>
  s.exec(`const el = document.querySelector('[data-slot="updates-banner"], [data-slot="updates-row"]');
    const lines = [...el?.querySelectorAll('.truncate, [data-slot="updates-hint"]') ?? []];
    return el && { face: el.dataset.slot === "updates-banner" ? el.dataset.state : "row",
      lines: lines.map((t) => t.textContent),
      cut: lines.some((t) => t.scrollWidth > t.clientWidth),
      update: [...el.querySelectorAll("button")].some((b) => b.textContent.includes("Обновить")) };`);

async function waitUpdates(check, what) {
  let last;
  try {
    return await waitFor(
      async () => {
        last = await updates();
        return last && check(last) ? last : null;
      },
      { what },
    );
  } catch (e) {
    throw new Error(`${e.message}; last shown: ${JSON.stringify(last)}`, { cause: e });
  }
}

// A picture of the row or banner, scrolled into view (it is the last group of the list).
async function picture(name) {
  await s.exec(`document.querySelector('[data-slot="updates-banner"], [data-slot="updates-row"]')
    ?.scrollIntoView({ block: "center" })`);
  await keepScreenshot(s, name);
}

const current = () => fs.readlinkSync(path.join(root, "current"));
const versions = () => fs.readdirSync(path.join(root, "versions")).sort();

before(async () => {
  standIns = await startStandIns();
  const work = process.env.TALVO_E2E_WORK;
  // The running version as an installed copy would have it: versions/1.0.2, current.
  root = path.join(work, "update-root");
  fs.mkdirSync(path.join(root, "versions/1.0.2/bin"), { recursive: true });
  fs.writeFileSync(path.join(root, "versions/1.0.2/bin/talvo"), "#!/bin/sh\necho 1.0.2\n", {
    mode: 0o755,
  });
  fs.symlinkSync("versions/1.0.2", path.join(root, "current"));
  const settings = standIns.writeUpdateSettings(path.join(work, "update-settings.json"));
  s = await Session.start(["--update-settings", settings], {
    env: { TALVO_UPDATE_ROOT: root },
  });
  await s.signInWith(testTokens, { onboarded: true });
});
after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

test("spoilt updates are refused and leave 1.0.2 current; the sound one installs", async () => {
  await s.clickWhenShown("Настройки");
  await waitUpdates((u) => u.lines[1] === "Текущая версия v1.0.2", "the update row");
  assert.deepEqual(await standIns.requests("updates"), [], "opening the settings asks nothing");

  const spoilt = [
    ["bad-signature", /^signature: the update does not match its signature$/],
    ["wrong-key", /^signature: made with another key than [0-9A-F]{16}$/],
    ["edited-comment", /^signature: the trusted comment does not match its signature$/],
    [
      "relabelled",
      /^install: the signed archive is version 1\.0\.1, not newer than the running 1\.0\.2$/,
    ],
    [
      "truncated",
      /^download: http:\/\/127\.0\.0\.1:\d+\/.*: transfer closed with \d+ bytes remaining/,
    ],
    ["unrunnable", /^install: the new version does not start: Exec format error$/],
  ];
  for (const [tamper, hint] of spoilt) {
    await standIns.setUpdate({ tamper });
    await s.clickWhenShown("Проверить");
    await waitUpdates((u) => u.face === "available", `the offer (${tamper})`);
    assert.deepEqual((await updates()).lines, [
      "Доступна Talvo 1.0.3",
      "Test build 1.0.3 from the update stand-in",
    ]);
    await s.clickWhenShown("Обновить");
    const shown = await waitUpdates(
      (u) => u.face === "row" && u.lines[0] === "Обновления",
      `the error (${tamper})`,
    );
    assert.match(shown.lines[1], hint);
    assert.equal(shown.cut, false, `the error's text wraps (${tamper})`);
    if (tamper === "bad-signature") await picture("updates-error");
    if (tamper === "truncated") await picture("updates-error-long");
    if (tamper === "unrunnable") await picture("updates-error-unrunnable");
    assert.equal(current(), "versions/1.0.2", tamper);
    assert.deepEqual(versions(), ["1.0.2"], tamper);
  }

  await standIns.setUpdate({ tamper: "older" });
  await s.clickWhenShown("Проверить");
  await waitUpdates(
    (u) => u.lines[1] === "Актуальная версия",
    "up to date before an older version",
  );

  await standIns.setUpdate({ tamper: "none" });
  await s.clickWhenShown("Проверить");
  await waitUpdates((u) => u.face === "available", "the sound offer");
  await picture("updates-available");
  // Two presses at once: one install.
  await s.exec(`const b = [...document.querySelectorAll("button")]
    .find((b) => b.textContent.includes("Обновить"));
    b.click(); b.click();`);
  const done = await waitUpdates((u) => u.face === "installed", "the installed banner");
  assert.deepEqual(done.lines, ["Готово — перезапустите Talvo", "Новая версия установлена"]);
  // The banner shows from the end of the download; the install ends a moment later.
  await waitFor(() => current() === "versions/1.0.3", {
    what: "current switched to 1.0.3",
  });
  await picture("updates-installed");
  assert.deepEqual(versions(), ["1.0.2", "1.0.3"]);
  assert.equal(
    execFileSync(path.join(root, "current/bin/talvo"), { encoding: "utf8" }),
    "Talvo 1.0.3 (update stand-in)\n",
  );

  // One download per "Обновить", never a second one for the same press (nor the double press).
  const downloads = (await standIns.requests("updates")).filter(
    (r) => r.method === "GET" && r.path.endsWith(".tar.gz"),
  );
  assert.equal(downloads.length, spoilt.length + 1);
  // The running application stays what it was until it is restarted.
  assert.deepEqual(await s.invoke("plugin:app|version"), {
    ok: true,
    value: "1.0.2",
  });
});

test("a copy not run from an install root says so before any download", async () => {
  await s.end();
  s = await Session.start([
    "--update-settings",
    path.join(process.env.TALVO_E2E_WORK, "update-settings.json"),
  ]);
  await s.signInWith(testTokens, { onboarded: true });
  await standIns.setUpdate({ tamper: "none" });
  const before = (await standIns.requests("updates")).length;
  await s.clickWhenShown("Настройки");
  await s.clickWhenShown("Проверить");
  const shown = await waitUpdates(
    (u) => u.face === "row" && u.lines[1].startsWith("Доступна"),
    "the refusal",
  );
  assert.deepEqual(shown.lines, [
    "Обновления",
    "Доступна Talvo 1.0.3, но эта копия запущена не из установленной папки (локальная сборка): обновить её нельзя",
  ]);
  assert.equal(shown.update, false);
  assert.equal(shown.cut, false);
  await picture("updates-not-installable");
  const asked = (await standIns.requests("updates")).slice(before);
  assert.deepEqual(
    asked.map((r) => r.path),
    [new URL(standIns.updatesUrl).pathname],
    "only the manifest was fetched",
  );
});
