import { beforeEach, describe, expect, it, vi } from "vitest";

const api = vi.hoisted(() => ({ suggestDictionary: vi.fn(), predictDictionary: vi.fn() }));
vi.mock("@/api", () => ({ api }));

import { createMemoryDb, db } from "@/db";
import {
  detectMisspellings,
  detectScript,
  mergeReplaces,
  mergeSuggestions,
  rankHistoryForTerm,
  transliterate,
} from "./detection";

const rows = (...raws: string[]) => raws.map((raw) => ({ raw }));
const s = (candidate: string, confidence = 0.5) => ({ candidate, occurrences: 1, confidence });

describe("rankHistoryForTerm", () => {
  it("a term under three characters gets the 50 newest rows as they come", () => {
    const many = rows(...Array.from({ length: 60 }, (_, i) => `row ${i}`));
    expect(rankHistoryForTerm("k8", many)).toEqual(many.slice(0, 50));
  });

  it("rows in the other script come first, then rows sharing trigrams; others are dropped", () => {
    const ranked = rankHistoryForTerm(
      "Kubernetes",
      rows("deploy kubernetes now", "nothing alike", "кубернетис упал", "kube cluster", "привет"),
    );
    expect(ranked.map((r) => r.raw)).toEqual([
      "кубернетис упал",
      "привет",
      "deploy kubernetes now",
      "kube cluster",
    ]);
  });

  it.each([
    ["Щука", "shchuka"],
    ["объём", "obem"],
  ])("transliterate(%s) = %s", (text, latin) => expect(transliterate(text)).toBe(latin));

  it.each([
    ["abc", "latin"],
    ["абв", "cyrillic"],
    ["ab вг", "latin"],
    ["123", "other"],
  ])("detectScript(%s) = %s", (text, script) => expect(detectScript(text)).toBe(script));
});

describe("merging", () => {
  it("mergeReplaces keeps the first of each lower-cased value, without empty parts", () => {
    expect(mergeReplaces("kuber, Kuber,,", ["кубер"])).toBe("kuber, кубер");
    expect(mergeReplaces("", [])).toBe("");
  });

  it("mergeSuggestions keeps the first list's suggestion of a candidate", () => {
    expect(mergeSuggestions([s("Kuber", 0.9)], [s("kuber", 0.1), s("cube")])).toEqual([
      s("Kuber", 0.9),
      s("cube"),
    ]);
  });
});

describe("detectMisspellings", () => {
  beforeEach(async () => {
    const fresh = createMemoryDb();
    vi.spyOn(db, "listHistory").mockImplementation(fresh.listHistory);
    await fresh.addHistoryEntry({ raw: "кубернетис", polished: "Kubernetes", language: "ru" });
  });

  it("asks with the ranked history, then predicts with the first answer's candidates", async () => {
    api.suggestDictionary.mockResolvedValue({ suggestions: [s("кубер", 0.8)] });
    api.predictDictionary.mockResolvedValue({ suggestions: [s("Кубер"), s("cube", 0.3)] });
    expect(await detectMisspellings("  Kubernetes ")).toEqual([s("кубер", 0.8), s("cube", 0.3)]);
    expect(api.suggestDictionary).toHaveBeenCalledWith({
      term: "Kubernetes",
      existingReplaces: [],
      history: [{ raw: "кубернетис", language: "ru" }],
    });
    expect(api.predictDictionary).toHaveBeenCalledWith({
      term: "Kubernetes",
      existingReplaces: ["кубер"],
    });
  });

  it("one failing request leaves the other's suggestions; both failing fail with the first", async () => {
    api.suggestDictionary.mockRejectedValue(new Error("/api/dictionary/suggest: 500 down"));
    api.predictDictionary.mockResolvedValueOnce({ suggestions: [s("cube")] });
    expect(await detectMisspellings("Kubernetes")).toEqual([s("cube")]);
    api.predictDictionary.mockRejectedValueOnce(new Error("predict down"));
    await expect(detectMisspellings("Kubernetes")).rejects.toThrow("suggest: 500");
  });
});
