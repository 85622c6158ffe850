// Temporary stand-in with the identity client's names, so that the product API client and the
// usage events build and test before the identity client is merged; that module replaces this
// file as a whole.

export interface TokenSet {
  access_token: string;
  refresh_token: string;
  expires_at: string;
}

export async function getAccessToken(): Promise<string | null> {
  return null;
}

export async function getFreshNorikAccessToken(): Promise<string | null> {
  return getAccessToken();
}

export function logRefreshFailure(label: string, error: unknown): void {
  console.error(`[norik] refresh failed (${label}) — session may be at risk:`, error);
}

export const norikClient = {
  async refresh(): Promise<TokenSet> {
    throw new Error("identity client missing");
  },
  async track(_name: string, _properties?: Record<string, unknown>): Promise<boolean> {
    return false;
  },
  async flushTelemetry(): Promise<void> {},
};
