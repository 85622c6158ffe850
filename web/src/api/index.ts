export * from "./client";
export * from "./errors";
export { ErrorBanner } from "./error-banner";
