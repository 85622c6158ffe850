import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { db, maxHistoryEntries } from "@/db";
import { readRecentTranscripts, recentTranscriptFiles } from "@/transcripts";
import { dictionaryQueryKey } from "@/db/queries";

export const seedQueryKey = ["dictionary-seed"] as const;
export const minTermOccurrences = 2;
export const minShortTermOccurrences = 4;
export const maxSeedCandidates = 40;

export const termTokenSeparator = /[^\p{L}\p{N}._-]+/u;
export const termStopList: ReadonlySet<string> = new Set(
  "ok okay love here wanna gonna lsd help community inc ltd yes no hi hey bye thanks please well so and the you it is am pm id us up on in at to of by e-mail e-mails non-stop".split(
    " ",
  ),
);
export const camelCaseTermPattern = /^[A-Z][a-z0-9]+(?:[A-Z][a-z0-9]+)+$/;
export const acronymTermPattern = /^[A-Z]{2,5}$/;
export const dottedTermPattern = /^[A-Za-z][A-Za-z0-9_-]*(?:\.[A-Za-z][A-Za-z0-9]{0,3})+$/;
export const hyphenatedTermPattern = /^[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z][A-Za-z0-9]*)+$/;
const asciiTermPattern = /^[A-Za-z][A-Za-z0-9._-]*$/;

/** The token without its leading and trailing runs of ".", "_" and "-". */
export function stripTokenEdges(token: string): string {
  return token.replace(/^[._-]+|[._-]+$/g, "");
}

/** Whether a token looks like a product, file or technical name. */
export function isTermCandidate(token: string): boolean {
  if (!asciiTermPattern.test(token)) return false;
  if (token.length < 2 || token.length > 32) return false;
  if (termStopList.has(token.toLowerCase())) return false;
  return (
    camelCaseTermPattern.test(token) ||
    acronymTermPattern.test(token) ||
    dottedTermPattern.test(token) ||
    hyphenatedTermPattern.test(token)
  );
}

export interface TermCandidate {
  term: string;
  total: number;
}

const collator = new Intl.Collator();

/**
 * Terms said repeatedly in the texts: tokens of a term's shape grouped by lower-case form,
 * spelled as most often written; the most frequent first.
 */
export function extractTermCandidates(texts: readonly string[]): TermCandidate[] {
  const groups = new Map<string, Map<string, number>>();
  for (const text of texts) {
    if (!text) continue;
    for (const raw of text.split(termTokenSeparator)) {
      const token = stripTokenEdges(raw);
      if (!isTermCandidate(token)) continue;
      const key = token.toLowerCase();
      let spellings = groups.get(key);
      if (!spellings) groups.set(key, (spellings = new Map()));
      spellings.set(token, (spellings.get(token) ?? 0) + 1);
    }
  }
  const out: TermCandidate[] = [];
  for (const spellings of groups.values()) {
    let term = "";
    let best = 0;
    let total = 0;
    // Maps keep insertion order: the first spelling met wins a tie.
    for (const [spelling, count] of spellings) {
      total += count;
      if (count > best) [term, best] = [spelling, count];
    }
    const needed = term.length <= 2 ? minShortTermOccurrences : minTermOccurrences;
    if (total >= needed) out.push({ term, total });
  }
  return out.sort((a, b) => b.total - a.total || collator.compare(a.term, b.term));
}

/** Candidates from the history and the transcripts, without terms stored or dismissed. */
async function readSeedCandidates(): Promise<string[]> {
  const [rows, transcripts, dictionary, dismissed] = await Promise.all([
    db.listHistory({ limit: maxHistoryEntries }),
    readRecentTranscripts(recentTranscriptFiles),
    db.listDictionary(),
    db.listDismissedTerms(),
  ]);
  const known = new Set([
    ...dictionary.map((d) => d.term.toLowerCase()),
    ...dismissed.map((t) => t.toLowerCase()),
  ]);
  const texts = [...rows.map((r) => r.polished), ...transcripts];
  return extractTermCandidates(texts)
    .filter((c) => !known.has(c.term.toLowerCase()))
    .slice(0, maxSeedCandidates)
    .map((c) => c.term);
}

/** The seed candidates; nothing is read while `enabled` is false. */
export function useSeedCandidates(enabled: boolean) {
  return useQuery({ queryKey: seedQueryKey, queryFn: readSeedCandidates, enabled });
}

export function useSeedDictionary() {
  const queryClient = useQueryClient();
  return useMutation({
    mutationFn: (terms: readonly string[]) => db.seedDictionary(terms),
    onSuccess: () =>
      Promise.all([
        queryClient.invalidateQueries({ queryKey: dictionaryQueryKey }),
        queryClient.invalidateQueries({ queryKey: seedQueryKey }),
      ]),
  });
}
