import { norikClient } from "./client";

// Hands the telemetry opt-in to the identity client; the settings store calls it when it
// restores the persisted settings and on every change of the setting, before storing it.
export function setIdentityTelemetryEnabled(enabled: boolean): void {
  norikClient.setTelemetryEnabled(enabled);
}
