import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { db, type DictionaryEntryFields } from "@/db";
import { dictionaryQuery, dictionaryQueryKey } from "@/db/queries";

/** Every term, the most used first. */
export function useDictionary() {
  return useQuery(dictionaryQuery());
}

function useInvalidateDictionary() {
  const queryClient = useQueryClient();
  return () => queryClient.invalidateQueries({ queryKey: dictionaryQueryKey });
}

export function useAddDictionaryEntry() {
  const onSuccess = useInvalidateDictionary();
  return useMutation({
    mutationFn: ({ term, replaces }: { term: string; replaces?: string }) =>
      db.addDictionaryEntry(term, replaces === undefined ? undefined : { replaces }),
    onSuccess,
  });
}

export function useUpdateDictionaryEntry() {
  const onSuccess = useInvalidateDictionary();
  return useMutation({
    mutationFn: ({ id, fields }: { id: number; fields: DictionaryEntryFields }) =>
      db.updateDictionaryEntry(id, fields),
    onSuccess,
  });
}

export function useDeleteDictionaryEntry() {
  const onSuccess = useInvalidateDictionary();
  return useMutation({ mutationFn: (id: number) => db.deleteDictionaryEntry(id), onSuccess });
}
