// Placeholder until the local-model module lands: its owner's index replaces this file whole.
export { RecognitionScreen } from "./recognition-screen-placeholder";
