// The stand-ins as the application meets them: the browser-style sign-in walk, the token
// exchange, a dictation with the issued token, the page's cross-origin requests and a scripted
// fault. The full contract tables are native (tests/services).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStandIns } from "./harness.mjs";

// RFC 7636, appendix B.
const verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
const clientId = "talvo-desktop-local";
const redirectUri = "http://127.0.0.1:49999/oauth/callback";

let standIns;
before(async () => {
  standIns = await startStandIns();
});
after(async () => {
  await standIns?.stop();
});

function authorizeUrl(state) {
  const q = new URLSearchParams({
    response_type: "code",
    client_id: clientId,
    redirect_uri: redirectUri,
    code_challenge: challenge,
    code_challenge_method: "S256",
    state,
    prompt: "login",
    scope: "openid profile email",
  });
  return `${standIns.identityApi}/oauth/authorize?${q}`;
}

test("sign in, exchange the code, dictate with the token", async () => {
  await standIns.reset();
  const { location } = await standIns.browserSignIn(authorizeUrl("s t&a=te/ü"), "telegram");
  const back = new URL(location);
  assert.equal(back.origin + back.pathname, redirectUri);
  assert.equal(back.searchParams.get("state"), "s t&a=te/ü");

  const token = await fetch(`${standIns.identityApi}/oauth/token`, {
    method: "POST",
    headers: { accept: "application/json", "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({
      grant_type: "authorization_code",
      client_id: clientId,
      redirect_uri: redirectUri,
      code: back.searchParams.get("code"),
      code_verifier: verifier,
    }),
  });
  assert.equal(token.status, 200);
  const tokens = await token.json();
  assert.ok(tokens.access_token && tokens.refresh_token && tokens.expires_in > 0);

  const dictate = (headers) => {
    const form = new FormData();
    form.append(
      "audio",
      new Blob([new Uint8Array(32000)], { type: "application/octet-stream" }),
      "audio.pcm",
    );
    form.append("polish", "false");
    return fetch(`${standIns.productUrl}/api/dictate`, { method: "POST", headers, body: form });
  };
  const auth = { authorization: `Bearer ${tokens.access_token}` };
  await standIns.script("product", "/api/dictate", [
    { status: 503, body: "upstream busy" },
    { text: "привет мир" },
  ]);
  const busy = await dictate(auth);
  assert.equal(busy.status, 503);
  const ok = await dictate(auth);
  assert.equal(ok.status, 200);
  const result = await ok.json();
  assert.equal(result.raw, "привет мир");
  assert.equal(result.polished, false);
  assert.equal((await dictate({})).status, 401);

  const seen = await standIns.requests("product", { path: "/api/dictate" });
  assert.deepEqual(
    seen.map((r) => r.status),
    [503, 200, 401],
  );
  assert.equal(seen[1].audio_bytes, 32000);
  assert.match(seen[1].headers.authorization, /^Bearer access-\d+$/);
  assert.ok(!JSON.stringify(seen).includes(tokens.access_token), "the log holds no token");
});

test("the page's origin gets credentialed CORS, other origins nothing", async () => {
  const url = `${standIns.identityApi}/v1/auth/refresh`;
  const preflight = (origin) =>
    fetch(url, {
      method: "OPTIONS",
      headers: {
        origin,
        "access-control-request-method": "POST",
        "access-control-request-headers": "content-type",
      },
    });
  const ok = await preflight("talvo-app://localhost");
  assert.equal(ok.status, 204);
  assert.equal(ok.headers.get("access-control-allow-origin"), "talvo-app://localhost");
  assert.equal(ok.headers.get("access-control-allow-credentials"), "true");
  const evil = await preflight("https://evil.example");
  assert.equal(evil.status, 403);
  assert.equal(evil.headers.get("access-control-allow-origin"), null);
});
