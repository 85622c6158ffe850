export {
  useAddDictionaryEntry,
  useDeleteDictionaryEntry,
  useDictionary,
  useUpdateDictionaryEntry,
} from "./queries";
export {
  crossScriptBonus,
  detectHistoryRows,
  detectMisspellings,
  detectScript,
  detectStaleMs,
  dictionaryDetectQueryKey,
  maxRankedHistory,
  mergeReplaces,
  mergeSuggestions,
  minTrigramOverlap,
  rankHistoryForTerm,
  transliterate,
  transliterationTable,
  trigramOverlap,
  trigrams,
  trigramSize,
  useMisspellingDetection,
} from "./detection";
export {
  acronymTermPattern,
  camelCaseTermPattern,
  dottedTermPattern,
  extractTermCandidates,
  hyphenatedTermPattern,
  isTermCandidate,
  maxSeedCandidates,
  minShortTermOccurrences,
  minTermOccurrences,
  seedQueryKey,
  stripTokenEdges,
  termStopList,
  termTokenSeparator,
  useSeedCandidates,
  useSeedDictionary,
  type TermCandidate,
} from "./seed";
export { DictionarySeeding, SeedOffer } from "./seed-offer";
export { AddTermForm } from "./add-term-form";
export { TermRow } from "./term-row";
export { TermInputs } from "./term-inputs";
export { DictionaryScreen } from "./dictionary-screen";
