// Hot keys in the page: text functions, the capture field and the registration hooks.
export * from "./accelerator";
export * from "./key-style";
export * from "./hotkey-capture";
export * from "./registration";
