// Typed wrappers for the shell's plug-in commands the front end calls.
import { invoke } from "./ipc";

export const app = {
  version: () => invoke<string>("plugin:app|version"),
};

export const appWindow = {
  isMaximized: () => invoke<boolean>("plugin:window|is_maximized", { label: "main" }),
  minimize: () => invoke<void>("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => invoke<void>("plugin:window|toggle_maximize", { label: "main" }),
  close: () => invoke<void>("plugin:window|close", { label: "main" }),
  /** Fired with the new inner size whenever the window is resized. */
  resizeEvent: "window://resize",
};

export const shell = {
  /** Opens a web, mail or telephone address in the user's default program. */
  open: (path: string) => invoke<void>("plugin:shell|open", { path }),
};
