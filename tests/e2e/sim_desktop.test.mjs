// The simulated desktop driven through the control channel while the page uses the core: a
// push-to-talk hot key pressed and released by the "user", and typed text landing in the
// focused field of another application.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session, control } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

// The page's talvo://hotkey events so far, after they settle.
function hotkeyEvents(count) {
  return s.execAsync(`const done = arguments[arguments.length - 1];
    const start = Date.now();
    (function poll() {
      if (window.__hotkeys.length >= ${count} || Date.now() - start > 5000) return done(window.__hotkeys);
      setTimeout(poll, 50);
    })();`);
}

test("a push-to-talk hot key pressed on the desktop reaches the page pressed then released", async () => {
  await s.use("main");
  await s.exec(`window.__hotkeys = [];
    window.__TALVO_BRIDGE__.listen((n, p) => { if (n === "talvo://hotkey") window.__hotkeys.push(p); });`);
  const r = await s.invoke("register_ptt_hotkey", { shortcut: "CmdOrCtrl+Shift+Space" });
  assert.equal(r.ok, true, r.error);

  assert.deepEqual(await control(s.sock, "hotkeys.press", { shortcut: "CmdOrCtrl+Shift+Space" }), {
    delivered: true,
  });
  assert.deepEqual(
    await control(s.sock, "hotkeys.release", { shortcut: "CmdOrCtrl+Shift+Space" }),
    { delivered: true },
  );
  const seen = await hotkeyEvents(2);
  assert.deepEqual(
    seen.map((e) => e.state),
    ["pressed", "released"],
  );

  // An unregistered combination reaches nobody; a bad one is refused by the channel.
  assert.deepEqual(await control(s.sock, "hotkeys.press", { shortcut: "Alt+KeyQ" }), {
    delivered: false,
  });
  await assert.rejects(control(s.sock, "hotkeys.press", { shortcut: "Shift+Nope" }));
  await s.invoke("unregister_ptt_hotkey");
});

test("text typed by the core lands in another application's focused field", async () => {
  const { pid } = await control(s.sock, "desktop.app", {
    bundleId: "com.example.notes",
    name: "Notes",
    role: "AXTextArea",
    value: "",
  });
  assert.equal(typeof pid, "number");
  await s.use("main");
  const r = await s.invoke("paste_text", { text: "привет", mode: "type" });
  assert.equal(r.ok, true, r.error);
  assert.equal(await control(s.sock, "desktop.value", { pid }), "привет");
});
