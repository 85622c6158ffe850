// The overlay window: its pill and the events the main window drives it with.
export * from "./events";
export * from "./layout";
export {
  OverlayApp,
  PillContent,
  LatchBadge,
  WaveBadge,
  PasteHint,
  OverlayToast,
} from "./overlay-app";
export { useOverlayPlacement } from "./placement";
export { useTransparentPage, useOverlayPreview, previewLevel } from "./page";
export * from "./wave";
