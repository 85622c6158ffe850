import { invoke } from "./core";

// Application information; loaded lazily (see lazy.ts).

export function getVersion(): Promise<string> {
  return invoke("plugin:app|version");
}

export function getName(): Promise<string> {
  return invoke("plugin:app|name");
}

export function getIdentifier(): Promise<string> {
  return invoke("plugin:app|identifier");
}
