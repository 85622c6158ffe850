/// <reference types="vite/client" />

/** The page's deployment settings, defined at build time from the deployment file. */
declare const __TALVO_DEPLOYMENT__: import("./config/deployment").PageDeployment;

interface ImportMetaEnv {
  /** "false" answers the API from the HTTP implementation even outside the desktop shell. */
  readonly VITE_TALVO_MOCK_API?: string;
}
