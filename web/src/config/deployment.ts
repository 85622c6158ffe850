// The deployment settings of this build, from the deployment file the native side compiles in
// (vite.config.ts puts them into the bundle at build time).

export interface PageDeployment {
  /** Base URL of the product API server. */
  product_api_base: string;
  /** Base URL of the identity platform. */
  identity_base_url: string;
  /** This application's client id at the identity platform. */
  client_id: string;
}

export const deployment: PageDeployment = __TALVO_DEPLOYMENT__;
