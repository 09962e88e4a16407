// Wrappers for the shell's plug-in commands the front end calls.
import { invoke } from "./ipc";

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

export const notification = {
  /** Whether the system lets the program show notifications. */
  isPermissionGranted: () => invoke("plugin:notification|is_permission_granted"),
};

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export const dialog = {
  /** The path the user chose in the native save dialog, or null when cancelled. */
  save: (options: SaveDialogOptions) =>
    invoke("plugin:dialog|save", { options }).then((path) => (typeof path === "string" ? path : null)),
};

export const fs = {
  /** Writes the text as UTF-8, replacing the file. */
  writeTextFile: (path: string, text: string) =>
    invoke("plugin:fs|write_text_file", { path, contents: text }).then(() => undefined),
};
