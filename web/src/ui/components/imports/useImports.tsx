// The file, QR-image and clipboard imports behind the "Add" menus. Files are
// picked in the shell's own open dialog and read back through the shell: the
// program runs elevated, and the web view's file input opens the runtime's
// picker, which may never show above an elevated window.
import { dialog, fs } from "../../../bridge/plugins";
import { decodeQrImage, importLinks, isWebAddress, linksOfFileText } from "./imports";

export interface ImportOptions {
  /** A web address on the clipboard is a subscription: the page opens its dialog with it. */
  onSubscriptionAddress: (address: string) => void;
  /** The Home page keeps quiet about an image without a code. */
  reportMissingQr: boolean;
}

export const LINK_FILE_FILTERS = [{ name: "Links", extensions: ["txt", "conf", "json"] }];
export const IMAGE_FILTERS = [{ name: "Images", extensions: ["png", "jpg", "jpeg", "gif", "bmp", "webp"] }];

const IMAGE_TYPES: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  bmp: "image/bmp",
  webp: "image/webp",
};

function imageType(path: string): string {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return IMAGE_TYPES[ext] ?? "application/octet-stream";
}

/** The one path the dialog answered, or null when the user cancelled. */
async function pick(filters: typeof LINK_FILE_FILTERS): Promise<string | null> {
  const picked = await dialog.open({ multiple: false, filters });
  return typeof picked === "string" ? picked : null;
}

export function useImports({ onSubscriptionAddress, reportMissingQr }: ImportOptions) {
  const openFile = async () => {
    try {
      const path = await pick(LINK_FILE_FILTERS);
      if (path) importLinks(linksOfFileText(await fs.readTextFile(path)));
    } catch (err) {
      console.error("Failed to import file:", err);
    }
  };

  const openQr = async () => {
    try {
      const path = await pick(IMAGE_FILTERS);
      if (!path) return;
      const bytes = await fs.readFile(path);
      const text = await decodeQrImage(new Blob([bytes], { type: imageType(path) }));
      if (text === null) {
        if (reportMissingQr) console.error("No QR code found in image");
        return;
      }
      importLinks(text);
    } catch (err) {
      console.error("Failed to parse QR code:", err);
    }
  };

  const pasteFromClipboard = async () => {
    try {
      const text = await navigator.clipboard.readText();
      if (isWebAddress(text)) onSubscriptionAddress(text);
      else importLinks(text);
    } catch (err) {
      console.error("Failed to read clipboard:", err);
    }
  };

  return {
    openFile: () => void openFile(),
    openQr: () => void openQr(),
    pasteFromClipboard,
  };
}
