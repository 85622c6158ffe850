// Pure hot-key text functions shared by the store and the hot-key screens.

/** Split at "+", trim every part, drop empty parts, join with "+". */
export function normalizeAccelerator(text: string): string {
  return text
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p.length > 0)
    .join("+");
}

function navigatorText(pick: (n: Navigator) => string | undefined): string {
  if (typeof navigator === "undefined") return "";
  return pick(navigator) ?? "";
}

/** "fn-hold" on a Mac, else "combo". */
export function defaultHotkeyMode(
  platform: string = navigatorText((n) => n.platform),
  userAgent: string = navigatorText((n) => n.userAgent),
): "fn-hold" | "combo" {
  const text = `${platform} ${userAgent}`.toLowerCase();
  return text.includes("mac") || text.includes("darwin") ? "fn-hold" : "combo";
}
