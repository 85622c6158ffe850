// Stand-ins for the modules the pipeline tests replace, one factory per module:
// `vi.mock("@/api", () => import("./test-mocks").then((m) => m.apiModule()))`.
import { vi } from "vitest";

export const apiModule = () => ({
  dictateWithRetry: vi.fn(),
  primeDictationToken: vi.fn(),
  api: { dictate: vi.fn(), command: vi.fn(), health: vi.fn() },
  backendKey: (port: number) => `local:${port}`,
  isCloudConfigured: true,
});

export const dbModule = () => ({
  db: { listDictionary: vi.fn(), bumpDictionaryUsage: vi.fn(), addHistoryEntry: vi.fn() },
});

export const tonesModule = () => ({
  playStartTone: vi.fn(),
  playStopTone: vi.fn(),
  playCancelTone: vi.fn(),
});

export const usageEventsModule = () => ({ trackEvent: vi.fn(), countError: vi.fn() });
