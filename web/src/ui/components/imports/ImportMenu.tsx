// "I Have a Key" is on the first screen, its menu is not.
import { lazySurface } from "../../app/lazyPart";
import type { ImportMenuProps } from "./ImportMenuSurface";

export type { ImportMenuActions } from "./ImportMenuSurface";

export const ImportMenu = lazySurface<ImportMenuProps>(() =>
  import("./ImportMenuSurface").then((m) => m.ImportMenuSurface),
);
