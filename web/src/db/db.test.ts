import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeBridge, removeBridge } from "@/test/fake-bridge";
import { SqlPipe, sqlPipeAvailable } from "@/test/sql-pipe";
import { createMemoryDb, db, getDb, memoryDb, type DbImpl, type NewHistoryEntry } from ".";
import { resetSqlDbForTests } from "./sql-db";

/** What a case needs besides the operations. */
interface Env {
  db: DbImpl;
  /** Moves every stored history row into the past, older ids further back. */
  backdateHistory(): Promise<void>;
  /** Whether terms compare with full Unicode case folding (memory) or Latin-only (SQL). */
  foldsAllScripts: boolean;
}

const entry = (text: string, extra: Partial<NewHistoryEntry> = {}): NewHistoryEntry => ({
  raw: text,
  polished: text,
  ...extra,
});

const terms = async (d: DbImpl) => (await d.listDictionary()).map((r) => r.term);
const texts = async (d: DbImpl, search?: string) =>
  (await d.listHistory({ search })).map((r) => r.polished);

/** Cases that hold for both implementations. */
const cases: [string, (env: Env) => Promise<void>][] = [
  [
    "a term added twice up to Latin case keeps its first spelling; Cyrillic case per collation",
    async ({ db, foldsAllScripts }) => {
      await db.addDictionaryEntry("  kubernetes ", { replaces: " кубер, cube " });
      await db.addDictionaryEntry("Kubernetes");
      const rows = await db.listDictionary();
      expect(rows).toEqual([
        {
          id: expect.any(Number),
          term: "kubernetes",
          replaces: "кубер, cube",
          added_at: expect.any(Number),
          used_count: 0,
          auto_seeded: 0,
        },
      ]);
      expect(Math.abs(rows[0].added_at - Date.now() / 1000)).toBeLessThan(60);
      await db.addDictionaryEntry("Релиз");
      await db.addDictionaryEntry("релиз");
      expect(await terms(db)).toHaveLength(foldsAllScripts ? 2 : 3);
    },
  ],
  [
    "tombstones: a deleted seeded term is never seeded again until added by hand",
    async ({ db }) => {
      expect(await db.seedDictionary(["", "  ", "gRPC", "gRPC", " Zod "])).toBe(2);
      const seeded = await db.listDictionary();
      expect(seeded.map((r) => [r.term, r.auto_seeded, r.replaces])).toEqual([
        ["gRPC", 1, null],
        ["Zod", 1, null],
      ]);
      await db.deleteDictionaryEntry(seeded[0].id);
      // The memory store keeps tombstones lower-cased.
      expect((await db.listDismissedTerms()).map((t) => t.toLowerCase())).toEqual(["grpc"]);
      expect(await db.seedDictionary(["GRPC"])).toBe(0);
      expect(await terms(db)).toEqual(["Zod"]);
      await db.addDictionaryEntry("grpc");
      expect(await db.listDismissedTerms()).toEqual([]);
      const manual = (await db.listDictionary()).find((r) => r.term === "grpc");
      expect(manual?.auto_seeded).toBe(0);
      // A term added by hand leaves no tombstone when deleted.
      await db.deleteDictionaryEntry(manual!.id);
      expect(await db.listDismissedTerms()).toEqual([]);
      expect(await db.seedDictionary(["grpc"])).toBe(1);
    },
  ],
  [
    "updates change the given fields only; a rename onto another term fails and changes nothing",
    async ({ db }) => {
      await db.addDictionaryEntry("shadcn", { replaces: "shad cn" });
      await db.addDictionaryEntry("Vite");
      const [a, b] = await db.listDictionary();
      await db.updateDictionaryEntry(a.id, { replaces: "  " });
      await db.updateDictionaryEntry(b.id, {});
      await db.updateDictionaryEntry(b.id, { term: " Vitest ", replaces: null });
      expect((await db.listDictionary()).map((r) => [r.term, r.replaces])).toEqual([
        ["shadcn", null],
        ["Vitest", null],
      ]);
      await expect(
        db.updateDictionaryEntry(b.id, { term: "SHADCN", replaces: "x" }),
      ).rejects.toMatch(/UNIQUE/);
      expect((await db.listDictionary()).map((r) => [r.term, r.replaces])).toEqual([
        ["shadcn", null],
        ["Vitest", null],
      ]);
    },
  ],
  [
    "usage counts add once per listed term and order the list; unknown terms change nothing",
    async ({ db }) => {
      for (const t of ["beta", "Alpha", "gamma"]) await db.addDictionaryEntry(t);
      await db.bumpDictionaryUsage([]);
      expect(await terms(db)).toEqual(["Alpha", "beta", "gamma"]);
      await db.bumpDictionaryUsage(["GAMMA", "gamma", "beta", "nowhere"]);
      const rows = await db.listDictionary();
      expect(rows.map((r) => [r.term, r.used_count])).toEqual([
        ["gamma", 2],
        ["beta", 1],
        ["Alpha", 0],
      ]);
    },
  ],
  [
    "history rows come back whole, newest first; absent fields are null",
    async ({ db }) => {
      await db.addHistoryEntry(entry("first", { app_name: "Slack", duration_ms: 1200 }));
      await db.addHistoryEntry(entry("second", { language: "ru", llm_ms: null }));
      const rows = await db.listHistory();
      expect(rows.map((r) => r.polished).sort()).toEqual(["first", "second"]);
      const second = rows.find((r) => r.polished === "second")!;
      expect(second).toEqual({
        id: expect.any(Number),
        raw: "second",
        polished: "second",
        language: "ru",
        app_bundle_id: null,
        app_name: null,
        duration_ms: null,
        stt_ms: null,
        llm_ms: null,
        total_ms: null,
        finalize_ms: null,
        roundtrip_ms: null,
        network_ms: null,
        paste_ms: null,
        e2e_ms: null,
        audio_path: null,
        created_at: expect.any(Number),
      });
      expect((await db.listHistory({ limit: 1 })).length).toBe(1);
      await expect(db.addHistoryEntry({ raw: "x" } as NewHistoryEntry)).rejects.toMatch(/NOT NULL/);
    },
  ],
  [
    "search folds every script, matches raw, polished and the application, keeps wildcards",
    async ({ db }) => {
      await db.addHistoryEntry(entry("Релиз готов"));
      await db.addHistoryEntry({ raw: "abc", polished: "" });
      await db.addHistoryEntry(entry("сообщение", { app_name: "Slack" }));
      await db.addHistoryEntry(entry("100 percent"));
      expect(await texts(db, "релиз")).toEqual(["Релиз готов"]);
      expect(await texts(db, "SLACK")).toEqual(["сообщение"]);
      expect((await db.listHistory({ search: "a_c" })).map((r) => r.raw)).toEqual(["abc"]);
      expect(await texts(db, "0%p")).toEqual(["100 percent"]);
      expect(await texts(db, "нет такого")).toEqual([]);
      expect(await texts(db, "   ")).toHaveLength(4);
    },
  ],
  [
    "the 501st insert removes the oldest row and keeps the newest 500",
    async ({ db, backdateHistory }) => {
      for (let i = 0; i < 500; i++) await db.addHistoryEntry(entry(`n${i}`));
      await backdateHistory();
      await db.addHistoryEntry(entry("n500"));
      const rows = await db.listHistory();
      expect(rows).toHaveLength(500);
      expect(rows[0].polished).toBe("n500");
      expect(rows[1].polished).toBe("n499");
      expect(rows.at(-1)!.polished).toBe("n1");
      expect(await db.listHistory({ limit: 600 })).toHaveLength(500);
    },
  ],
  [
    "history rows are deleted one at a time or all, audio paths cleared by list",
    async ({ db }) => {
      const paths = Array.from({ length: 450 }, (_, i) => `/rec/${i}.wav`);
      await db.addHistoryEntry(entry("a", { audio_path: "/rec/3.wav" }));
      await db.addHistoryEntry(entry("b", { audio_path: "/rec/449.wav" }));
      await db.addHistoryEntry(entry("c", { audio_path: "/rec/keep.wav" }));
      expect(await db.nullifyHistoryAudioPaths([])).toBe(0);
      expect(await db.nullifyHistoryAudioPaths(paths)).toBe(2);
      const rows = await db.listHistory();
      expect(rows.map((r) => r.audio_path).filter(Boolean)).toEqual(["/rec/keep.wav"]);
      await db.deleteHistoryEntry(rows.find((r) => r.polished === "a")!.id);
      expect((await texts(db)).sort()).toEqual(["b", "c"]);
      await db.clearHistory();
      expect(await texts(db)).toEqual([]);
    },
  ],
];

describe("memoryDb", () => {
  let env: Env;
  beforeEach(() => {
    env = { db: createMemoryDb(), backdateHistory: async () => {}, foldsAllScripts: true };
  });
  it.each(cases)("%s", async (_name, run) => run(env));

  it("is what db uses outside the shell", async () => {
    removeBridge();
    expect(await getDb()).toBe(memoryDb);
    await db.addDictionaryEntry("OutsideShell");
    expect(await terms(memoryDb)).toContain("OutsideShell");
  });
});

describe.skipIf(!sqlPipeAvailable())("the SQL plug-in", () => {
  let pipe: SqlPipe;
  let bridge: FakeBridge;
  const env: Env = {
    db,
    backdateHistory: async () => {
      await pipe.exec("UPDATE history SET created_at = created_at - 100000 + id");
    },
    foldsAllScripts: false,
  };

  beforeAll(() => {
    pipe = new SqlPipe();
  });
  afterAll(async () => {
    removeBridge();
    await pipe.close();
  });
  beforeEach(async () => {
    resetSqlDbForTests();
    bridge = new FakeBridge("main");
    pipe.serve(bridge);
    bridge.install();
    for (const table of ["history", "dictionary", "dictionary_dismissed"]) {
      await pipe.exec(`DELETE FROM ${table}`).catch(() => {});
    }
  });

  // The cap case sends a thousand statements, each its own write to the file.
  it.each(cases)("%s", async (_name, run) => run(env), 60_000);

  it("opens the database once and sends one statement per call", async () => {
    await db.seedDictionary(["", "  ", "gRPC", "gRPC"]);
    await db.listDictionary();
    expect(bridge.callsOf("plugin:sql|load")).toEqual([
      { cmd: "plugin:sql|load", args: { db: "sqlite:talvo.db" } },
    ]);
    expect(bridge.callsOf("plugin:sql|execute").map((c) => c.args.values)).toEqual([
      ["gRPC"],
      ["gRPC"],
    ]);
    bridge.calls = [];
    await db.nullifyHistoryAudioPaths(Array.from({ length: 450 }, (_, i) => `/p${i}`));
    expect(bridge.callsOf("plugin:sql|execute").map((c) => (c.args.values as []).length)).toEqual([
      200, 200, 50,
    ]);
    const last = bridge.callsOf("plugin:sql|execute")[2].args.query as string;
    expect(last.endsWith("audio_path IN ($1, $2, $3")).toBe(false);
    expect(last).toMatch(/IN \(\$1, \$2, .*\$50\)$/);
  });

  it("a failed open keeps nothing, so the next call opens again", async () => {
    let fail = true;
    bridge.on("plugin:sql|load", (args) =>
      fail ? Promise.reject("open failed: disk") : pipe.invoke("plugin:sql|load", args),
    );
    await expect(db.listDictionary()).rejects.toBe("open failed: disk");
    fail = false;
    await expect(db.listDictionary()).resolves.toEqual([]);
    expect(bridge.callsOf("plugin:sql|load")).toHaveLength(2);
  });
});
