export { historyQueryKey, useHistory } from "./use-history";
