// The deployment settings of this build, taken at build time from the same file the native core
// compiles in (see vite.config.ts and docs/deployment.md).

export interface Deployment {
  /** Base URL of the product API server. */
  productApiBase: string;
  /** Base URL of the identity platform. */
  identityBaseUrl: string;
  /** This application's OAuth client id (and application id) at the identity platform. */
  clientId: string;
}

declare const __TALVO_DEPLOYMENT__: Deployment;

export const deployment: Deployment = __TALVO_DEPLOYMENT__;
