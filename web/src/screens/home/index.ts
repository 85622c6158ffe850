export { usageTotalsQueryKey } from "./query-keys";
