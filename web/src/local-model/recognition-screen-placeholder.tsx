// Placeholder until the local-model module lands; its owner's screen replaces it.
export function RecognitionScreen() {
  return (
    <div data-slot="recognition-placeholder" className="py-10 text-center text-fg-faint">
      —
    </div>
  );
}
