import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

/**
 * The SQL plug-in behind a pipe (tools/sql_pipe): the application's plug-in, migrations and
 * page commands without windows. TALVO_SQL_PIPE names the executable; otherwise the one in
 * ../build is used when it has been built.
 */
export const sqlPipePath =
  process.env.TALVO_SQL_PIPE ?? resolve("../build/tools/sql_pipe/sql_pipe");

/** Whether the pipe can run; a named executable that is missing is an error, not a skip. */
export function sqlPipeAvailable(): boolean {
  if (existsSync(sqlPipePath)) return true;
  if (process.env.TALVO_SQL_PIPE) throw new Error(`TALVO_SQL_PIPE ${sqlPipePath} does not exist`);
  console.warn(`${sqlPipePath} is not built: the plug-in database tests are skipped`);
  return false;
}

type Answer = { id: number; ok: boolean; value?: unknown; error?: string };

/** One pipe process over a fresh configuration directory. */
export class SqlPipe {
  private proc: ChildProcessWithoutNullStreams;
  private pending = new Map<number, (a: Answer) => void>();
  private nextId = 1;
  readonly dir = mkdtempSync(join(tmpdir(), "talvo-sql-pipe-"));

  constructor() {
    this.proc = spawn(sqlPipePath, [], {
      env: { ...process.env, XDG_CONFIG_HOME: this.dir },
      stdio: ["pipe", "pipe", "pipe"],
    });
    // The plug-in's log lines share standard output; answers are the lines that start with "{".
    createInterface({ input: this.proc.stdout }).on("line", (line) => {
      if (!line.startsWith("{")) return;
      const a = JSON.parse(line) as Answer;
      this.pending.get(a.id)?.(a);
      this.pending.delete(a.id);
    });
  }

  /** A page call: resolves with the value, rejects with the plug-in's error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((res, rej) => {
      this.pending.set(id, (a) => (a.ok ? res(a.value ?? null) : rej(a.error)));
      this.proc.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** A statement of the test's own, for setting up rows the module cannot write. */
  exec(query: string, values: unknown[] = []): Promise<unknown> {
    return this.invoke("plugin:sql|execute", { db: "sqlite:talvo.db", query, values });
  }

  select<T>(query: string, values: unknown[] = []): Promise<T> {
    return this.invoke("plugin:sql|select", {
      db: "sqlite:talvo.db",
      query,
      values,
    }) as Promise<T>;
  }

  /** Answers the bridge's SQL plug-in calls from this pipe. */
  serve(bridge: { on(cmd: string, h: (args: Record<string, unknown>) => unknown): unknown }): void {
    for (const cmd of ["load", "select", "execute"]) {
      bridge.on(`plugin:sql|${cmd}`, (args) => this.invoke(`plugin:sql|${cmd}`, args));
    }
  }

  async close(): Promise<void> {
    const exited = new Promise((r) => this.proc.once("exit", r));
    this.proc.stdin.end();
    await exited;
    rmSync(this.dir, { recursive: true, force: true });
  }
}
