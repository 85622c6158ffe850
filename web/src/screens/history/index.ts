export { useHistory } from "./use-history";
export { formatWhen } from "./format-when";
export { DictationList, entryText } from "./dictation-list";
export { HistoryScreen } from "./history-screen";
