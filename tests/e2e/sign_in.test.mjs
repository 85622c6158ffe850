// Browser sign-in in the real application on the simulated desktop, against the identity
// stand-in: the sign-in view, the provider button, the browser's walk to the loopback callback,
// the gate opening with the tokens in the keychain, and the test helper that starts signed in.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import {
  addSimApp,
  control,
  keepScreenshot,
  Session,
  sleep,
  startStandIns,
  waitFor,
} from "./harness.mjs";

let standIns;
before(async () => {
  standIns = await startStandIns();
});
after(async () => {
  await standIns?.stop();
});

const gateShown = `return !!document.querySelector('[data-slot="sign-in-gate"]')`;
const buttonLabels = `return [...document.querySelectorAll('[data-slot="sign-in-gate"] button')]
  .map((b) => b.textContent.trim())`;
const clickButton = `const b = [...document.querySelectorAll("button")]
  .find((x) => x.textContent.trim() === arguments[0]);
  if (!b) return false; b.click(); return true;`;

async function secret(s, key) {
  const r = await s.invoke("secret_get", { name: `talvo:norik:${key}` });
  assert.ok(r.ok, r.error);
  return r.value;
}

test("signs in through the browser and the gate opens on the screens", async () => {
  await standIns.reset();
  const s = await Session.start();
  try {
    await s.use("main");
    // Signed out: the sign-in view with the stand-in's providers, nothing else.
    const labels = await waitFor(
      async () => {
        const l = await s.exec(buttonLabels);
        return l.length ? l : null;
      },
      { what: "the provider buttons" },
    );
    assert.deepEqual(labels, ["Google", "Telegram"]);
    assert.match(await s.exec("return document.body.innerText"), /Войдите в Talvo/);

    assert.equal(await s.exec(clickButton, ["Google"]), true);
    // The core opened the authorisation page in the (simulated) browser.
    const url = await waitFor(
      async () => {
        const opened = await control(s.sock, "opener.opened");
        return opened.find((u) => u.includes("/oauth/authorize"));
      },
      { what: "the authorisation URL" },
    );
    const authorize = new URL(url);
    assert.equal(authorize.searchParams.get("provider_hint"), "google");
    assert.equal(authorize.searchParams.get("code_challenge_method"), "S256");

    // The browser's part: choose the provider and follow the redirect to the loopback callback.
    const { location, callbackStatus } = await standIns.browserSignIn(url, "google");
    assert.match(location, /^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback\?/);
    assert.equal(callbackStatus, 200);

    await waitFor(async () => !(await s.exec(gateShown)), { what: "the gate to open" });
    assert.match(await s.exec("return document.body.innerText"), /Talvo/);

    // The tokens live in the keychain only, and the stand-in knows them.
    const access = await secret(s, "norik_access");
    assert.ok(access && access.length > 20, "an access token is stored");
    assert.ok(await secret(s, "norik_refresh"));
    assert.ok(Date.parse(await secret(s, "norik_expires_at")) > Date.now());
    assert.equal(
      await s
        .exec("return Object.keys(localStorage).filter((k) => k.startsWith('norik'))")
        .then((k) => k.length),
      0,
    );
    const exchanges = await standIns.requests("identity", { path: "/api/oauth/token" });
    assert.equal(exchanges.length, 1);

    // Still signed in after the page loads again: the gate reads the keychain.
    await s.cmd("POST", "/refresh", {});
    await waitFor(async () => (await s.exec(`return document.readyState`)) === "complete");
    await waitFor(async () => !(await s.exec(gateShown)), { what: "the gate after a reload" });
  } finally {
    await s.end();
  }
});

const pageText = "return document.body.innerText";

// One push-to-talk dictation into the Notes field; answers what landed there.
async function dictate(s, notes, text) {
  await control(s.sock, "desktop.app", { pid: notes, role: "AXTextArea", value: "" });
  await standIns.script("product", "/api/dictate", [{ text }]);
  const shortcut = "CmdOrCtrl+Alt+Space";
  // The hot key is registered once the gate has opened.
  await waitFor(async () => (await control(s.sock, "hotkeys.press", { shortcut })).delivered, {
    what: "push-to-talk registered",
  });
  await sleep(1000);
  await control(s.sock, "hotkeys.release", { shortcut });
}

const dictationEvents = async () =>
  (await standIns.control("identity", "events"))
    .flatMap((batch) => batch.events)
    .filter((e) => e.name === "dictation.completed");

test("a session renews before it expires, reports telemetry, and a refused one signs in again", async () => {
  await standIns.reset();
  const tokens = await standIns.session();
  const s = await Session.start();
  try {
    await s.use("main");
    await s.exec(`localStorage.setItem("talvo-app-store",
      JSON.stringify({ state: { onboarded: true, telemetryEnabled: true }, version: 25 }));`);
    await control(s.sock, "mic.add", { name: "Simulated microphone", hz: 440 });
    const notes = await addSimApp(s);

    // The stored token expires within the renewal margin: the dictation renews it first.
    await s.signIn({ ...tokens, expires_at: new Date(Date.now() + 5000).toISOString() });
    await dictate(s, notes, "Первая");
    await waitFor(
      async () => (await control(s.sock, "desktop.value", { pid: notes })) === "Первая ",
      {
        what: "the first dictation",
      },
    );
    const refreshes = await standIns.requests("identity", { path: "/api/v1/auth/refresh" });
    // Other applications on this machine may reach the stand-ins too: count the renewals that
    // succeeded, which only this session's refresh token can do.
    assert.equal(refreshes.filter((r) => r.status === 200).length, 1, JSON.stringify(refreshes));
    assert.notEqual(await secret(s, "norik_access"), tokens.access_token);

    // Telemetry is on: the dictation's event reaches the stand-in with the flush 15 s later.
    const events = await waitFor(
      async () => {
        const e = await dictationEvents();
        return e.length ? e : null;
      },
      { timeout: 30000, what: "the telemetry batch" },
    );
    assert.equal(events.length, 1);
    assert.equal(events[0].properties.pasted, true);

    // The session is revoked elsewhere: the server refuses the next dictation, the renewal fails,
    // and the gate shows the session-rejected view until "Войти заново" signs out.
    const revoke = await fetch(`${standIns.identityApi}/v1/auth/logout`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ refresh_token: await secret(s, "norik_refresh") }),
    });
    assert.equal(revoke.status, 204);
    await dictate(s, notes, "Третья");
    await waitFor(async () => /Сессия не принята/.test(await s.exec(pageText)), {
      what: "the session-rejected view",
    });
    assert.ok(await secret(s, "norik_access"), "the tokens stay until the user signs in again");
    assert.equal(await s.exec(clickButton, ["Войти заново"]), true);
    await waitFor(async () => /Войдите в Talvo/.test(await s.exec(pageText)), {
      what: "the sign-in view",
    });
    assert.equal(await secret(s, "norik_access"), null);
    assert.deepEqual(await s.exec(buttonLabels), ["Google", "Telegram"]);
  } finally {
    await s.end();
  }
});

test("a dictation refused for its session is kept and reaches the history after signing in again", async () => {
  await standIns.reset();
  const s = await Session.start();
  try {
    await s.use("main");
    await s.exec(`localStorage.setItem("talvo-app-store",
      JSON.stringify({ state: { onboarded: true }, version: 25 }));`);
    await control(s.sock, "mic.add", { name: "Simulated microphone", hz: 440 });
    const notes = await addSimApp(s);
    await s.signIn(await standIns.session());
    const history = () => s.sql("SELECT polished, audio_path FROM history ORDER BY id");
    const earlier = (await history()).length; // this suite's earlier tests share the database

    // The identity service forgets every session: the dictation is refused, its renewal too.
    await standIns.reset();
    const shortcut = "CmdOrCtrl+Alt+Space";
    await waitFor(async () => (await control(s.sock, "hotkeys.press", { shortcut })).delivered, {
      what: "push-to-talk registered",
    });
    await sleep(1000);
    await control(s.sock, "hotkeys.release", { shortcut });
    await waitFor(async () => /Сессия не принята/.test(await s.exec(pageText)), {
      what: "the session-rejected view",
    });
    const refused = await standIns.requests("product", { path: "/api/dictate" });
    assert.ok(
      refused.length > 0 && refused.every((r) => r.status === 401),
      JSON.stringify(refused),
    );

    // Signing in again sends the kept recording; its text lands in the history, not the field.
    await standIns.script("product", "/api/dictate", [{ text: "Ничего не потеряно" }]);
    assert.equal(await s.exec(clickButton, ["Войти заново"]), true);
    await waitFor(() => s.exec(clickButton, ["Google"]), { what: "the provider button" });
    const url = await waitFor(
      async () => {
        const opened = await control(s.sock, "opener.opened");
        return opened.find((u) => u.includes("/oauth/authorize"));
      },
      { what: "the authorisation URL" },
    );
    await standIns.browserSignIn(url, "google");
    const rows = await waitFor(
      async () => {
        const r = await history();
        return r.length > earlier ? r.slice(earlier) : null;
      },
      { what: "the kept dictation in the history" },
    );
    assert.equal(rows.length, 1);
    assert.equal(rows[0].polished, "Ничего не потеряно");
    assert.match(rows[0].audio_path, /recordings\/\d+\.wav$/);
    assert.equal(await control(s.sock, "desktop.value", { pid: notes }), "");
    // The home screen's newest dictations show it.
    await s.waitText(/Ничего не потеряно/);
    await keepScreenshot(s, "history-after-sign-in-again");
  } finally {
    await s.end();
  }
});
