// The main road, end to end: a signed-in user holds the push-to-talk hot key while the
// simulated microphone plays, releases it, and the recognised text lands in the focused field
// of another application, with a history row, a transcript line and the overlay back at rest.
// Then a dictation lost to the network is kept and resent, and Command Mode rewrites a
// selection in place.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import { Session, addSimMicrophone, control, startStandIns, waitFor } from "./harness.mjs";
import { holdAndSpeak, hotkeys, overlayState, simDesktop } from "./road.mjs";

let s;
let standIns;
let notes;
let road;

before(async () => {
  standIns = await startStandIns();
  s = await Session.start();
  await addSimMicrophone(s);
  const desktop = await simDesktop(s);
  notes = desktop.editor.pid;
  road = { s, standIns, desktop };
  await s.signInWith(await standIns.session(), {
    onboarded: true,
    commandHotkeyMode: "command-combo",
  });
});

after(async () => {
  if (s) await s.end();
  if (standIns) await standIns.stop();
});

test("hold, speak, release: the text lands in the focused field, the history and the transcript", async () => {
  await standIns.script("product", "/api/dictate", [{ text: "Привет из Talvo" }]);
  await holdAndSpeak(road, hotkeys.ptt);

  await waitFor(
    async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Привет из Talvo ",
    {
      what: "the dictated text in the Notes field",
    },
  );

  const rows = await waitFor(
    async () => {
      const r = await s.sql("SELECT polished, app_bundle_id, app_name, audio_path FROM history");
      return r.length > 0 ? r : null;
    },
    { what: "the history row" },
  );
  assert.equal(rows.length, 1);
  assert.deepEqual(rows[0], {
    polished: "Привет из Talvo",
    app_bundle_id: "com.example.notes",
    app_name: "Notes",
    audio_path: null,
  });

  const r = await s.invoke("read_recent_transcripts", { days: 1 });
  assert.equal(r.ok, true, r.error);
  assert.equal(r.value.length, 1);
  assert.match(r.value[0], /^## \d\d:\d\d:\d\d · Notes\nПривет из Talvo\n\n$/);

  await waitFor(async () => (await overlayState(s)) === "idle", { what: "the overlay at rest" });
  const [dictate] = await standIns.requests("product", { path: "/api/dictate" });
  assert.equal(dictate.form.audio.filename, "audio.pcm");
  assert.ok(dictate.audio_bytes > 0, "the recording went as PCM bytes");
});

test("a dictation lost to the network is kept and resent when the server is back", async () => {
  // Every attempt (three in all) loses its connection.
  await standIns.script("product", "/api/dictate", [
    { close: true },
    { close: true },
    { close: true },
  ]);
  await control(s.sock, "desktop.app", { pid: notes, role: "AXTextArea", value: "" });
  await holdAndSpeak(road, hotkeys.ptt);

  const banner = await waitFor(
    () =>
      s.exec(
        `return document.body.innerText.includes("Нет сети") ? document.body.innerText : null;`,
      ),
    { what: "the no-network banner" },
  );
  assert.match(banner, /error sending request/);
  const saved = await waitFor(async () => {
    const r = await s.invoke("read_recent_transcripts", { days: 1 });
    return r.ok ? r : null;
  });
  assert.equal(saved.value[0].split("## ").length - 1, 1, "nothing new in the transcript yet");

  // The network is back: the page hears it and resends the kept dictation.
  await standIns.script("product", "/api/dictate", [{ text: "Отправлено позже" }]);
  await s.exec(`window.dispatchEvent(new Event("online"));`);
  const rows = await waitFor(
    async () => {
      const r = await s.sql("SELECT polished, audio_path FROM history ORDER BY id");
      return r.length === 2 ? r : null;
    },
    { what: "the resent dictation's history row" },
  );
  assert.equal(rows[1].polished, "Отправлено позже");
  assert.match(rows[1].audio_path, /recordings\/\d+\.wav$/);
  assert.ok(fs.statSync(rows[1].audio_path).size > 44, "the kept recording's WAV file");
  // The same PCM every time: the attempts (the recording sent on from the shell unread), the
  // WAV file and the resend (the text the page read from the shell).
  const sent = (await standIns.requests("product", { path: "/api/dictate" })).slice(-4);
  const pcm = crypto
    .createHash("sha256")
    .update(fs.readFileSync(rows[1].audio_path).subarray(44))
    .digest("hex");
  assert.deepEqual(
    sent.map((r) => r.file_sha256?.audio),
    [pcm, pcm, pcm, pcm],
  );
  const r = await s.invoke("read_recent_transcripts", { days: 1 });
  assert.match(r.value[0], /\nОтправлено позже\n\n$/);
  // A resent text goes to the history and the transcript, never into the focused field.
  assert.equal(await control(s.sock, "desktop.value", { pid: notes }), "");
});

test("Command Mode rewrites the selected text in place", async () => {
  await control(s.sock, "desktop.app", {
    pid: notes,
    role: "AXTextArea",
    value: "Встреча в пятницу",
    selectionStart: 0,
    selectionLength: Buffer.byteLength("Встреча в пятницу"),
  });
  await standIns.script("product", "/api/command", [{ result: "Meeting on Friday" }]);
  await holdAndSpeak(road, hotkeys.command);

  await waitFor(
    async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Meeting on Friday",
    {
      what: "the rewritten selection",
    },
  );
  const [req] = await standIns.requests("product", { path: "/api/command" });
  assert.equal(req.form.selection, "Встреча в пятницу");
});

test("with a large dictionary the recording still goes from the shell to the request unread", async () => {
  // 1500 terms: the dictionary's JSON alone is far beyond what a posted call carries inline.
  await s.sql(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
     INSERT INTO dictionary (term, replaces) SELECT 'термин' || i, 'ошибка' || i || ', другая' FROM n`,
  );
  await s.exec(
    `performance.setResourceTimingBufferSize(100000); performance.clearResourceTimings();`,
  );
  await control(s.sock, "desktop.app", { pid: notes, role: "AXTextArea", value: "" });
  await standIns.script("product", "/api/dictate", [{ text: "С большим словарём" }]);
  await holdAndSpeak(road, hotkeys.ptt);
  await waitFor(
    async () => (await control(s.sock, "desktop.value", { pid: notes })) === "С большим словарём ",
    { what: "the dictated text" },
  );
  const [sent] = (await standIns.requests("product", { path: "/api/dictate" })).slice(-1);
  const dictionary = JSON.parse(sent.form.dictionary);
  assert.equal(dictionary.length, 1500, "the whole dictionary is sent");
  assert.ok(sent.form.dictionary.length > 64 * 1024);
  assert.ok(sent.audio_bytes > 32 * 1024, "a recording the shell holds");
  // The page never fetched the recording's text from the shell.
  const reads = await s.exec(
    `return performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.includes("/__talvo__/held/"));`,
  );
  assert.deepEqual(reads, []);
  await s.sql("DELETE FROM dictionary");
});
