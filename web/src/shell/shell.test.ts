import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeBridge, removeBridge } from "@/test/fake-bridge";
import { Channel, emit, emitTo, getCurrentWindow, invoke, isInShell, listen } from "./index";
import { base64ToBytes, bytesToBase64, fileFromBytes, fileFromHeldBase64 } from "./bytes";
import { carryMember, heldMember } from "./held";
import { INLINE_BYTES_LIMIT } from "./core";
import { fetch } from "./http";
import { check } from "./updater";

afterEach(removeBridge);

describe("bridge", () => {
  it("isInShell looks for the bridge object", () => {
    expect(isInShell()).toBe(false);
    new FakeBridge().install();
    expect(isInShell()).toBe(true);
  });

  it.each([
    ["a failure string", () => Promise.reject("already recording"), "already recording"],
    [
      "an Error",
      () => Promise.reject(new Error("spawn backend: no file")),
      "spawn backend: no file",
    ],
  ])("invoke rejects with the plain text of %s", async (_name, answer, text) => {
    const b = new FakeBridge().install();
    b.on("start_recording", () => answer());
    await expect(invoke("start_recording")).rejects.toBe(text);
  });

  it("the fake bridge refuses what the shell refuses, in its words", async () => {
    const main = new FakeBridge("main").install();
    // @ts-expect-error: a name that is no command does not type-check.
    await expect(invoke("paste_txt")).rejects.toBe("command paste_txt not found");
    // @ts-expect-error: nor does a plug-in command no window may call.
    await expect(invoke("plugin:sql|drop")).rejects.toBe('sql.drop not allowed on window "main"');
    await expect(invoke("plugin:sql|select")).resolves.toBeNull();
    await expect(invoke("plugin:window|set_size")).rejects.toBe(
      'window.set_size not allowed on window "main"',
    );
    expect(main.calls.map((c) => c.cmd)).toEqual([
      "paste_txt",
      "plugin:sql|drop",
      "plugin:sql|select",
      "plugin:window|set_size",
    ]);
    new FakeBridge("overlay").install();
    await expect(invoke("plugin:sql|select")).rejects.toBe(
      'sql.select not allowed on window "overlay"',
    );
    await expect(invoke("plugin:window|set_size")).resolves.toBeNull();
    await expect(invoke("reposition_overlay", { bottomMargin: 0 })).resolves.toBeNull();
  });

  it("invoke outside the shell rejects with a plain text", async () => {
    await expect(invoke("target_os")).rejects.toBe("not running inside the desktop shell");
  });
});

describe("events", () => {
  it("delivers only the subscribed event, to every handler, until unlistened", async () => {
    const b = new FakeBridge().install();
    const got: unknown[] = [];
    const off1 = await listen<number>("talvo://audio-level", (e) => got.push(["a", e.payload]));
    const off2 = await listen<number>("talvo://audio-level", (e) => got.push(["b", e.payload]));
    b.emit("talvo://audio-level", 0.5);
    b.emit("talvo://cancel", {});
    off1();
    b.emit("talvo://audio-level", 0.7);
    expect(got).toEqual([
      ["a", 0.5],
      ["b", 0.5],
      ["b", 0.7],
    ]);
    expect(b.callsOf("plugin:event|unlisten")).toHaveLength(0);
    off2();
    off2();
    expect(b.callsOf("plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", args: { event: "talvo://audio-level" } },
    ]);
  });

  it("emit goes to every window, emitTo to one label", async () => {
    const b = new FakeBridge().install();
    await emit("talvo://pipeline-state", "recording");
    await emitTo("overlay", "talvo://latched", true);
    expect(b.calls).toEqual([
      { cmd: "plugin:event|emit", args: { event: "talvo://pipeline-state", payload: "recording" } },
      {
        cmd: "plugin:event|emit_to",
        args: { target: "overlay", event: "talvo://latched", payload: true },
      },
    ]);
  });

  it("a channel serialises to its id and receives its own messages", async () => {
    const b = new FakeBridge().install();
    const got: unknown[] = [];
    const ch = new Channel<string>((m) => got.push(m));
    await ch.ready();
    expect(JSON.parse(JSON.stringify({ onEvent: ch }))).toEqual({ onEvent: { __channel: ch.id } });
    b.emit(`__channel:${ch.id}`, "one");
    b.emit(`__channel:${ch.id + 1}`, "other");
    await ch.close();
    b.emit(`__channel:${ch.id}`, "late");
    expect(got).toEqual(["one"]);
  });
});

describe("window", () => {
  it("uses the calling window's commands with logical sizes and positions", async () => {
    const b = new FakeBridge("overlay").install();
    b.on("plugin:window|scale_factor", () => 2);
    const w = getCurrentWindow();
    expect(w.label).toBe("overlay");
    expect(await w.scaleFactor()).toBe(2);
    await w.setSize(240, 56);
    await w.setPosition(100, 900);
    const moved: unknown[] = [];
    await w.onMoved((e) => moved.push(e.payload));
    b.emit("window://moved", { x: 4, y: 8 });
    expect(moved).toEqual([{ x: 4, y: 8 }]);
    expect(b.calls.map((c) => [c.cmd, c.args])).toContainEqual([
      "plugin:window|set_size",
      { width: 240, height: 56 },
    ]);
    expect(b.calls.map((c) => [c.cmd, c.args])).toContainEqual([
      "plugin:window|set_position",
      { x: 100, y: 900 },
    ]);
  });
});

describe("base64", () => {
  it("round-trips every byte value across the encoder's chunks, as the standard form", () => {
    const bytes = Uint8Array.from({ length: 0x1000 * 2 + 7 }, (_, i) => (i * 37) & 255);
    const b64 = bytesToBase64(bytes);
    expect(b64).toBe(Buffer.from(bytes).toString("base64"));
    expect([...base64ToBytes(b64)]).toEqual([...bytes]);
    expect(bytesToBase64(new Uint8Array())).toBe("");
  });
});

describe("http fetch", () => {
  it("sends through the plug-in and builds a Response", async () => {
    const b = new FakeBridge().install();
    const sent = deferred<unknown>();
    b.on("plugin:http|fetch", () => 7);
    b.on("plugin:http|fetch_send", () => sent.promise);
    b.on("plugin:http|fetch_read_body", () => btoa('{"ok":true}'));
    const pending = fetch("http://127.0.0.1:5000/v1/x", {
      method: "POST",
      headers: { authorization: "Bearer t" },
      body: "héllo",
    });
    // The body's read is asked for with the send, before the answer's head has come.
    await vi.waitFor(() => expect(b.callsOf("plugin:http|fetch_read_body")).toHaveLength(1));
    sent.resolve({
      status: 201,
      statusText: "Created",
      headers: [["content-type", "application/json"]],
      url: "http://127.0.0.1:5000/v1/x",
      rid: 7,
    });
    const r = await pending;
    expect(r.status).toBe(201);
    expect(r.url).toBe("http://127.0.0.1:5000/v1/x");
    expect(await r.json()).toEqual({ ok: true });
    const cfg = b.callsOf("plugin:http|fetch")[0].args.clientConfig as Record<string, unknown>;
    expect(cfg.method).toBe("POST");
    expect(cfg.headers).toContainEqual(["authorization", "Bearer t"]);
    expect(
      new TextDecoder().decode(Uint8Array.from(atob(cfg.data as string), (c) => c.charCodeAt(0))),
    ).toBe("héllo");
    expect(b.callsOf("plugin:http|fetch_read_body")[0].args).toEqual({ rid: 7 });
  });

  // A small body crosses as Base64 in the arguments, a large one (a recording) as bytes beside
  // them, a recording the shell holds by reference; either way the shell gets the same bytes.
  const small = new Uint8Array([0, 1, 255]);
  const large = Uint8Array.from({ length: INLINE_BYTES_LIMIT + 1 }, (_, i) => (i * 7) % 256);
  it.each([
    ["a blob given a file name", small, false],
    ["a file holding its bytes", small, false],
    ["a file standing for a held text", small, true],
    ["a blob given a file name", large, true],
    ["a file holding its bytes", large, true],
    ["a file standing for a held text", large, true],
  ])(
    "encodes a form with %s in the page, parts in their order (%#)",
    async (kind, content, asBytes) => {
      const b = new FakeBridge().install();
      b.on("plugin:http|fetch", () => 7);
      b.on("plugin:http|fetch_send", () => ({
        status: 200,
        statusText: "OK",
        headers: [],
        url: "",
        rid: 8,
      }));
      b.on("plugin:http|fetch_read_body", () => "");
      const form = new FormData();
      const answer = b.hold({ pcm_base64: bytesToBase64(content) }, "pcm_base64");
      if (kind === "a file standing for a held text") {
        const held = heldMember(answer, "pcm_base64")!;
        form.append("audio", fileFromHeldBase64(held, "a.pcm", "application/octet-stream"));
      } else if (kind === "a file holding its bytes") {
        form.append("audio", fileFromBytes(content.slice(), "a.pcm", "application/octet-stream"));
      } else {
        form.append(
          "audio",
          new Blob([content.slice()], { type: "application/octet-stream" }),
          "a.pcm",
        );
      }
      form.append("language", "ру");
      form.append('we"ird', "");
      await fetch("http://127.0.0.1:5000/api/dictate", { method: "POST", body: form });
      const [call] = b.callsOf("plugin:http|fetch");
      const cfg = call.args.clientConfig as { headers: [string, string][]; data: string | null };
      expect(call.bytes !== undefined).toBe(asBytes);
      expect(cfg.data === null).toBe(asBytes);
      const type = cfg.headers.find(([n]) => n === "content-type")![1];
      const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(type)![1];
      const sentBytes = [...(call.bytes ?? base64ToBytes(cfg.data!))];
      const text = (t: string) => [...new TextEncoder().encode(t)];
      expect(sentBytes).toEqual([
        ...text(
          `--${boundary}\r\nContent-Disposition: form-data; name="audio"; filename="a.pcm"\r\n`,
        ),
        ...text("Content-Type: application/octet-stream\r\n\r\n"),
        ...content,
        ...text(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="language"\r\n\r\nру`),
        ...text(`\r\n--${boundary}\r\nContent-Disposition: form-data; name="we%22ird"\r\n\r\n`),
        ...text(`\r\n--${boundary}--\r\n`),
      ]);
      // A held text is named, never read in the page.
      const held = (call.parts ?? []).filter((p) => !(p instanceof Uint8Array));
      expect(held).toHaveLength(kind === "a file standing for a held text" ? 1 : 0);
      expect(b.heldReads).toBe(0);
    },
  );

  it("an abort while waiting cancels the request and rejects with AbortError", async () => {
    const b = new FakeBridge().install();
    const sent = deferred<unknown>();
    b.on("plugin:http|fetch", () => 3);
    b.on("plugin:http|fetch_send", () => sent.promise);
    const ctl = new AbortController();
    const pending = fetch("http://localhost:1/x", { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    sent.resolve({ status: 200, statusText: "OK", headers: [], url: "", rid: 4 });
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(b.callsOf("plugin:http|fetch_cancel")[0].args).toEqual({ rid: 3 });
  });
});

describe("held texts", () => {
  it("a carried member reads the held text only when read itself, and names its handle", () => {
    const b = new FakeBridge().install();
    const answer = b.hold({ pcm_base64: "QUJD", frames: 2 }, "pcm_base64");
    const handle = heldMember(answer, "pcm_base64");
    expect(handle).not.toBeNull();
    expect(heldMember(answer, "frames")).toBeNull();
    const request = carryMember({ selection: "s" }, "pcmBase64", answer, "pcm_base64");
    const copy = carryMember({}, "pcmBase64", request, "pcmBase64");
    expect(heldMember(request, "pcmBase64")).toBe(handle);
    expect(heldMember(copy, "pcmBase64")).toBe(handle);
    expect(Object.keys(request)).toEqual(["selection", "pcmBase64"]);
    expect(b.heldReads).toBe(0);
    // Read, it is the text; the answer's own member and the carried one read it once.
    expect(copy.pcmBase64).toBe("QUJD");
    expect(JSON.stringify(request)).toBe('{"selection":"s","pcmBase64":"QUJD"}');
    expect(answer.pcm_base64).toBe("QUJD");
    expect(b.heldReads).toBe(1);
    // A value set in its place is no longer the held text.
    request.pcmBase64 = "other";
    expect(request.pcmBase64).toBe("other");
    expect(heldMember(request, "pcmBase64")).toBeNull();
    // What was carried from it follows it.
    expect(copy.pcmBase64).toBe("other");
    expect(heldMember(copy, "pcmBase64")).toBeNull();
  });

  it("a member the shell does not hold is copied as it is", () => {
    new FakeBridge().install();
    const request = carryMember({}, "pcmBase64", { pcm_base64: "QUJD" }, "pcm_base64");
    expect(Object.getOwnPropertyDescriptor(request, "pcmBase64")).toMatchObject({
      value: "QUJD",
      writable: true,
    });
    expect(heldMember(request, "pcmBase64")).toBeNull();
    removeBridge();
    expect(heldMember({ pcm_base64: "x" }, "pcm_base64")).toBeNull();
  });
});

describe("updater", () => {
  it("check answers null or an update whose install streams progress", async () => {
    const b = new FakeBridge().install();
    b.on("plugin:updater|check", () => null);
    expect(await check()).toBeNull();

    b.on("plugin:updater|check", () => ({ rid: 5, currentVersion: "1.0.0", version: "1.1.0" }));
    b.on("plugin:updater|download_and_install", (args) => {
      const id = (args.onEvent as { __channel: number }).__channel;
      b.emit(`__channel:${id}`, { event: "Started", data: { contentLength: 10 } });
      b.emit(`__channel:${id}`, { event: "Progress", data: { chunkLength: 10 } });
      b.emit(`__channel:${id}`, { event: "Finished" });
      return null;
    });
    const update = (await check())!;
    expect(update.version).toBe("1.1.0");
    const events: string[] = [];
    await update.downloadAndInstall((e) => events.push(e.event));
    expect(events).toEqual(["Started", "Progress", "Finished"]);
  });

  it("a malformed check answer is an error", async () => {
    new FakeBridge().install().on("plugin:updater|check", () => ({ version: 3 }));
    await expect(check()).rejects.toBe("malformed update answer");
  });
});
