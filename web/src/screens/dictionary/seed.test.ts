import { describe, expect, it } from "vitest";
import { extractTermCandidates, isTermCandidate, stripTokenEdges } from "./seed";

const times = (text: string, n: number) => Array.from({ length: n }, () => text);

describe("extractTermCandidates", () => {
  it.each<[string, string[], { term: string; total: number }[]]>([
    [
      "short terms need four, longer ones two",
      [...times("AI", 3), ...times("API", 2)],
      [{ term: "API", total: 2 }],
    ],
    ["AI four times qualifies", times("AI", 4), [{ term: "AI", total: 4 }]],
    [
      "spellings group by lower case, the most frequent wins",
      ["Config.yml и Config.yml", "config.yml"],
      [{ term: "Config.yml", total: 3 }],
    ],
    [
      "a tie goes to the spelling met first",
      ["config.YML", "Config.yml"],
      [{ term: "config.YML", total: 2 }],
    ],
    [
      "edges are stripped and separators split",
      ["(my-app), _my-app_."],
      [{ term: "my-app", total: 2 }],
    ],
    [
      "stop words, Cyrillic, single capitalised words, long tokens never qualify",
      [
        ...times("OK THE E-mail Non-stop Kubernetes РЕЛИЗ ABCDEF", 3),
        ...times(`A${"b".repeat(32)}.md`, 3),
      ],
      [],
    ],
    [
      "ordered by total, then alphabetically",
      ["gRPC-web zod.ts zod.ts NextJs", "NextJs gRPC-web zod.ts CLI CLI"],
      [
        { term: "zod.ts", total: 3 },
        { term: "CLI", total: 2 },
        { term: "gRPC-web", total: 2 },
        { term: "NextJs", total: 2 },
      ],
    ],
    [
      "transcript headings count the application once per entry",
      ["## 10:00:00 · WhatsApp\nпривет\n\n## 10:01:00 · WhatsApp\nпока\n\n"],
      [{ term: "WhatsApp", total: 2 }],
    ],
  ])("%s", (_name, texts, expected) => expect(extractTermCandidates(texts)).toEqual(expected));

  it.each([
    ["DataGrid", true],
    ["config.yml", true],
    ["SSH", true],
    ["SSHKEYS", false],
    ["e-mails", false],
    ["x", false],
    ["1Password", false],
    ["release", false],
  ])("isTermCandidate(%s) = %s", (token, ok) => expect(isTermCandidate(token)).toBe(ok));

  it("stripTokenEdges keeps inner dots and dashes", () => {
    expect(stripTokenEdges("--.a.b-c_.")).toBe("a.b-c");
  });
});
