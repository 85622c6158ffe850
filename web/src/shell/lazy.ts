// The shell calls that are fetched only when first needed, each as its own script chunk: the
// application information, the updater and the SQL plug-in.

export const loadAppInfo = () => import("./app");
export const loadUpdater = () => import("./updater");
export const loadSql = () => import("./sql");
