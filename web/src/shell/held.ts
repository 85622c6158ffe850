// Texts the shell holds for the page instead of handing them over (a recording's Base64): the
// answer's member reads the text only when something reads it, and a request body names it by
// its handle, so that a recording that is only sent on never crosses into the page.
import { bridge, isInShell, type HeldText } from "./bridge";

type Link = { source: object; from: string };
const carried = new WeakMap<object, Map<string, Link>>();

/**
 * The shell's handle on member `key` of `value` while the shell holds its text, else null: an
 * answer's member as the bridge left it, or one carried over by `carryMember`.
 */
export function heldMember(value: object, key: string): HeldText | null {
  const link = carried.get(value)?.get(key);
  if (link) return heldMember(link.source, link.from);
  return isInShell() ? bridge().held(value, key) : null;
}

/**
 * Sets member `key` of `target` to member `from` of `source`. A text the shell holds is not
 * read now: the member reads it when it is read itself, and `heldMember` finds the handle on
 * `target` as on `source`.
 */
export function carryMember<T extends object, K extends string>(
  target: T,
  key: K,
  source: object,
  from: string,
): T & Record<K, string> {
  const read = () => (source as Record<string, string>)[from];
  if (heldMember(source, from) === null) {
    (target as Record<string, unknown>)[key] = read();
    return target as T & Record<K, string>;
  }
  const links = carried.get(target) ?? new Map<string, Link>();
  carried.set(target, links);
  links.set(key, { source, from });
  Object.defineProperty(target, key, {
    enumerable: true,
    configurable: true,
    get: read,
    set(v: unknown) {
      links.delete(key);
      Object.defineProperty(target, key, {
        value: v,
        writable: true,
        enumerable: true,
        configurable: true,
      });
    },
  });
  return target as T & Record<K, string>;
}
