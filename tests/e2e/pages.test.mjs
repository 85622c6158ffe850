import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Session } from "./harness.mjs";

let s;
before(async () => {
  s = await Session.start();
});
after(async () => s && (await s.end()));

const fetchPage = `const done = arguments[arguments.length - 1];
  fetch(arguments[0]).then(async (r) => done({ status: r.status, type: r.headers.get("content-type"),
    csp: r.headers.get("content-security-policy"), body: await r.text() }),
    (e) => done({ error: String(e) }));`;

test('"/" and "/overlay" both serve "/index.html" with the policy', async () => {
  await s.use("main");
  const root = await s.execAsync(fetchPage, ["/"]);
  const overlay = await s.execAsync(fetchPage, ["/overlay"]);
  const index = await s.execAsync(fetchPage, ["/index.html"]);
  for (const r of [root, overlay, index]) {
    assert.equal(r.error, undefined);
    assert.equal(r.status, 200);
    assert.match(r.type, /^text\/html/);
    assert.match(r.csp, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' /);
    assert.match(
      r.csp,
      /connect-src 'self' http:\/\/127\.0\.0\.1:\* http:\/\/localhost:\* https: talvo-app:\/\/localhost https:\/\/talvo-app\.localhost; /,
    );
    assert.match(r.csp, /; frame-ancestors 'none'$/);
  }
  assert.equal(root.body, index.body);
  assert.equal(overlay.body, index.body);
});

test("each window loads its own page path from the own origin", async () => {
  await s.use("main");
  assert.equal(await s.exec("return location.href"), "talvo-app://localhost/");
  await s.use("overlay");
  assert.equal(await s.exec("return location.href"), "talvo-app://localhost/overlay");
});

test("an inline script is blocked by the policy", async () => {
  await s.use("main");
  const ran = await s.execAsync(`const done = arguments[arguments.length - 1];
    window.__inlineRan = false;
    const el = document.createElement("script");
    el.textContent = "window.__inlineRan = true";
    document.body.appendChild(el);
    setTimeout(() => done(window.__inlineRan), 100);`);
  assert.equal(ran, false);
});

// The overlay's page may draw nothing while it is idle; the main window always renders.
test("the embedded bundle's module script runs in the main window", async () => {
  for (const label of ["main"]) {
    await s.use(label);
    const filled = await s.execAsync(`const done = arguments[arguments.length - 1];
      const start = Date.now();
      (function poll() {
        const root = document.getElementById("root");
        if (root && root.childNodes.length > 0) return done(true);
        if (Date.now() - start > 5000) return done(false);
        setTimeout(poll, 50);
      })();`);
    assert.equal(filled, true, label);
  }
});
