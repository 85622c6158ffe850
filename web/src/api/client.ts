// The web interface's client of the product API server and the local recognition backend, one
// module per part: requests and answers, addresses and authorisation, bodies, the HTTP
// implementation and its facade, the retry policy and the local backend's address.
export * from "./types";
export * from "./auth";
export * from "./forms";
export * from "./http";
export * from "./retry";
export * from "./backend";
export { mockApi } from "./mock";
