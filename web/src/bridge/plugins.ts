// Wrappers for the shell's plug-in commands the front end calls.
import type { UpdateDownloadEvent } from "./events";
import { invoke, listen } from "./ipc";

export const app = {
  version: () => invoke("plugin:app|version"),
};

export const appWindow = {
  isMaximized: () => invoke("plugin:window|is_maximized", { label: "main" }),
  minimize: () => invoke("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => invoke("plugin:window|toggle_maximize", { label: "main" }),
  close: () => invoke("plugin:window|close", { label: "main" }),
  /** Fired with the new inner size whenever the window is resized. */
  resizeEvent: "window://resize",
} as const;

export const shell = {
  /** Opens a web, mail or telephone address in the user's default program. */
  open: (path: string) => invoke("plugin:shell|open", { path }),
};

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** Native dialogs. Each answers when the user closes it. */
export const dialog = {
  message: (message: string, options: { title?: string; kind?: "info" | "warning" | "error"; okLabel?: string } = {}) =>
    invoke("plugin:dialog|message", { message, ...options }),
  /** True when the user accepted. */
  confirm: (
    message: string,
    options: { title?: string; kind?: "info" | "warning" | "error"; okLabel?: string; cancelLabel?: string } = {},
  ) => invoke("plugin:dialog|confirm", { message, ...options }),
  /** The picked path (or paths with `multiple`), or null when cancelled. */
  open: (
    options: {
      title?: string;
      defaultPath?: string;
      filters?: FileFilter[];
      multiple?: boolean;
      directory?: boolean;
    } = {},
  ) => invoke("plugin:dialog|open", { options }) as Promise<string | string[] | null>,
  /** The chosen path, or null when cancelled; the page may then write that file. */
  save: (options: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}) =>
    invoke("plugin:dialog|save", { options }) as Promise<string | null>,
};

/** Files: only paths the user picked in a dialog during this run. */
export const fs = {
  writeTextFile: (path: string, contents: string) =>
    invoke("plugin:fs|write_text_file", { path, contents }).then(() => undefined),
  /** A picked file's content as text (UTF-8). */
  readTextFile: (path: string) => invoke("plugin:fs|read_text_file", { path }) as Promise<string>,
  /** A picked file's bytes. */
  readFile: (path: string) =>
    (invoke("plugin:fs|read_file", { path }) as Promise<number[]>).then((bytes) => Uint8Array.from(bytes)),
};

export const process = {
  exit: (code = 0) => invoke("plugin:process|exit", { code }),
  /** Starts the program again and ends this one. */
  restart: () => invoke("plugin:process|restart"),
};

/** Toasts; the page's own `Notification` goes the same way. */
export const notification = {
  /** Whether the system lets the program show notifications. */
  isPermissionGranted: () => invoke("plugin:notification|is_permission_granted"),
  requestPermission: () => invoke("plugin:notification|request_permission"),
  notify: (title: string, body = "") =>
    invoke("plugin:notification|notify", { options: { title, body } }).then(() => undefined),
};

/** A newer version published at the update endpoint, as the updater found it. */
export interface UpdateFound {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  /** The release notes, as published. */
  body: string | null;
}

let downloads = 0;

/** The signed-package updater: the package's signature is checked by the shell before anything is installed. */
export const updater = {
  /** The newer version, or null when there is none. */
  check: (headers?: Record<string, string>) =>
    invoke("plugin:updater|check", headers ? { headers } : {}) as Promise<UpdateFound | null>,
  /** Downloads, verifies and installs; resolves once the package is in place. */
  downloadAndInstall: async (update: UpdateFound, onEvent: (e: UpdateDownloadEvent) => void): Promise<void> => {
    const event = `updater://download/${update.rid}-${++downloads}` as const;
    const stop = await listen(event, (e) => onEvent(e.payload));
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid, event });
    } finally {
      stop();
    }
  },
};
