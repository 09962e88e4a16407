// Every event the back end sends to the page, with its payload.

/** The `core-exited` event's payload. */
export interface CoreExitedPayload {
  core: string;
  exit_code: number | null;
  expected: boolean;
}

/** Every event the back end sends, with its payload. */
export interface Events {
  "tray-connect": null;
  "tray-disconnect": null;
  "window-shown": null;
  "core-exited": CoreExitedPayload;
  notification: unknown;
  "window://resize": { width: number; height: number };
  /** One update download's progress, on the event name its caller chose. */
  [download: `updater://download/${string}`]: UpdateDownloadEvent;
}

/** What an update download reports as it goes. */
export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export type EventName = keyof Events;
