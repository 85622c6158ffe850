export * from "./model";
export { useLocalModel, modelStatusRefetchInterval, type LocalModel } from "./use-local-model";
export { ModelInstaller } from "./model-installer";
export { RecognitionScreen } from "./recognition-screen";
export { useLocalModeFallback } from "./local-mode-fallback";
