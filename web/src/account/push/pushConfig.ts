// The push project's web configuration and its public key: build settings
// (cmake/Settings.cmake), the same for the page and its service worker.
const env = import.meta.env;

export const pushConfig = {
  apiKey: env.VITE_FIREBASE_API_KEY ?? "",
  authDomain: env.VITE_FIREBASE_AUTH_DOMAIN ?? "",
  projectId: env.VITE_FIREBASE_PROJECT_ID ?? "",
  storageBucket: env.VITE_FIREBASE_STORAGE_BUCKET ?? "",
  messagingSenderId: env.VITE_FIREBASE_MESSAGING_SENDER_ID ?? "",
  appId: env.VITE_FIREBASE_APP_ID ?? "",
};

/** The page's configuration also names the analytics measurement. */
export const pagePushConfig = { ...pushConfig, measurementId: env.VITE_FIREBASE_MEASUREMENT_ID ?? "" };

/** The web-push public key (application server key) the token request names. */
export const vapidKey: string = env.VITE_FIREBASE_VAPID_KEY ?? "";
