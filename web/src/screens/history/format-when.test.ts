import { describe, expect, it } from "vitest";
import { formatWhen } from "./format-when";

describe("formatWhen", () => {
  const now = new Date(2026, 4, 14, 9, 30);
  it.each([
    ["today", new Date(2026, 4, 14, 0, 5), "00:05"],
    ["yesterday at 23:59", new Date(2026, 4, 13, 23, 59), "Вчера 23:59"],
    ["two days ago", new Date(2026, 4, 12, 23, 59), "12 мая"],
    ["last year", new Date(2025, 0, 3, 8, 0), "3 янв."],
  ])("%s", (_name, date, label) => expect(formatWhen(date, now, "ru-RU")).toBe(label));

  it("the first of the month after the last of the previous one is yesterday", () => {
    expect(formatWhen(new Date(2026, 3, 30, 8, 1), new Date(2026, 4, 1, 1, 0), "ru-RU")).toBe(
      "Вчера 08:01",
    );
  });
});
