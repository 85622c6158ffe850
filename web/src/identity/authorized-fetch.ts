// The one authorised request of the page: send with the access token; after a 401 renew the
// tokens once and send once more. The identity client uses it with the page's fetch and its own
// stored token; the product API client with the shell's HTTP plug-in and its own headers.

/** How one authorised request is read, built, sent and renewed. */
export interface AuthorizedRequest {
  /** Sends one request (the page's fetch, or the shell's HTTP plug-in). */
  send: (url: string, init: RequestInit) => Promise<Response>;
  /** Builds the request around an access token (or none), afresh for each sending. */
  build: (token: string | null) => RequestInit | Promise<RequestInit>;
  /** Reads the access token for the sending after a renewal. */
  token: () => Promise<string | null>;
  /** The token of the first sending: a read already under way (a renewal before use included). */
  firstToken: Promise<string | null>;
  /** Renews the tokens after a 401. */
  refresh: () => Promise<unknown>;
  /**
   * Without it a failed renewal propagates and nothing is sent again; with it the failure is
   * handed to it and the request is sent once more all the same.
   */
  onRefreshFailure?: (error: unknown) => void;
}

/** Returns the first answer unless it is a 401, else the answer of the one repeat, whatever it is. */
export async function authorizedFetch(url: string, how: AuthorizedRequest): Promise<Response> {
  const first = await how.send(url, await how.build(await how.firstToken));
  if (first.status !== 401) return first;
  try {
    await how.refresh();
  } catch (e) {
    if (!how.onRefreshFailure) throw e;
    how.onRefreshFailure(e);
  }
  return how.send(url, await how.build(await how.token()));
}
