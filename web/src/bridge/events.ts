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
}

export type EventName = keyof Events;
