// Fixed when the front end is built (vite.config.ts).
declare const __APP_VERSION__: string;
declare const __RELEASE_TIMESTAMP__: string;
