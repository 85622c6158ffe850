import { queryOptions, useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { api, type ModelStatus } from "@/api/client";
import { errorText } from "@/api/errors";
import { modelStatusQueryKey, smallLocalModel } from "./model";

const noModel: ModelStatus = { phase: "none" };

/** Polling cadence: slow while the backend does not answer, fast while work is under way. */
export function modelStatusRefetchInterval(
  isError: boolean,
  status: ModelStatus | undefined,
): number | false {
  if (isError) return 3000;
  const phase = status?.phase;
  return phase === "downloading" || phase === "testing" ? 500 : false;
}

export interface LocalModel {
  status: ModelStatus;
  /** The status was never received: the backend does not answer. */
  unavailable: boolean;
  installed: boolean;
  /** A first answer (or a failure) has arrived. */
  known: boolean;
  start(): Promise<void>;
  togglePause(): Promise<void>;
  cancel(): Promise<void>;
  acceptDowngrade(): Promise<void>;
  remove(): Promise<void>;
}

/** The local backend's model status, polled while it changes. */
export const modelStatusQuery = () =>
  queryOptions({
    queryKey: modelStatusQueryKey,
    queryFn: () => api.modelStatus(),
    retry: 1,
    retryDelay: 300,
    refetchInterval: (q) => modelStatusRefetchInterval(q.state.status === "error", q.state.data),
  });

/** The local backend's model status, polled while it changes, and the model operations. */
export function useLocalModel(): LocalModel {
  const client = useQueryClient();
  const query = useQuery(modelStatusQuery());
  const status = query.data ?? noModel;
  const unavailable = query.isError && query.data === undefined;

  // Each operation shows its answer at once; a failure keeps the status and adds its message.
  const run = useCallback(
    async (op: () => Promise<ModelStatus>) => {
      try {
        const next = await op();
        client.setQueryData<ModelStatus>(modelStatusQueryKey, next);
      } catch (e) {
        client.setQueryData<ModelStatus>(modelStatusQueryKey, (prev) => ({
          ...(prev ?? noModel),
          error: errorText(e),
        }));
      }
    },
    [client],
  );

  const current = () => client.getQueryData<ModelStatus>(modelStatusQueryKey) ?? noModel;

  return {
    status,
    unavailable,
    installed: status.phase === "installed",
    known: query.data !== undefined || query.isError,
    start: () => run(() => api.modelInstall()),
    togglePause: () =>
      run(() => {
        const s = current();
        return s.paused === true ? api.modelInstall(s.model) : api.modelPause();
      }),
    cancel: () => run(() => api.modelCancel()),
    acceptDowngrade: () => run(() => api.modelInstall(current().target || smallLocalModel)),
    remove: () => run(() => api.modelDelete()),
  };
}
