// Hands the telemetry opt-in to the identity client. The identity client is not part of this
// build yet, so the hand-off has nowhere to go; the store already calls it at load and on every
// change so the client only has to take it over.
export function setIdentityTelemetryEnabled(_enabled: boolean): void {}
