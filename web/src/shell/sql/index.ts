import { invoke } from "../core";

// The SQL plug-in's calls; loaded lazily (see lazy.ts). Placeholders are positional: "$1", "$2".

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class Database {
  private constructor(readonly path: string) {}

  /** Opens (and migrates) the database named by the connection string, e.g. "sqlite:talvo.db". */
  static async load(db: string): Promise<Database> {
    const path = await invoke<string>("plugin:sql|load", { db });
    return new Database(path);
  }

  select<T>(query: string, values: unknown[] = []): Promise<T> {
    return invoke<T>("plugin:sql|select", { db: this.path, query, values });
  }

  execute(query: string, values: unknown[] = []): Promise<QueryResult> {
    return invoke<QueryResult>("plugin:sql|execute", { db: this.path, query, values });
  }

  async close(): Promise<void> {
    await invoke("plugin:sql|close", { db: this.path });
  }
}
