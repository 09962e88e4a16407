// The file, QR-image and clipboard imports behind the "Add" menus. The two
// pickers are the web view's own file inputs, which open the system's open
// dialog; each is reset after use so the same file can be picked again.
import { useRef, type ChangeEvent } from "react";
import { decodeQrImage, importLinks, isWebAddress, linksOfFileText } from "./imports";

export interface ImportOptions {
  /** A web address on the clipboard is a subscription: the page opens its dialog with it. */
  onSubscriptionAddress: (address: string) => void;
  /** The Home page keeps quiet about an image without a code. */
  reportMissingQr: boolean;
}

export function useImports({ onSubscriptionAddress, reportMissingQr }: ImportOptions) {
  const fileInput = useRef<HTMLInputElement>(null);
  const qrInput = useRef<HTMLInputElement>(null);

  const onFile = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    try {
      if (file) importLinks(linksOfFileText(await file.text()));
    } catch (err) {
      console.error("Failed to import file:", err);
    } finally {
      input.value = "";
    }
  };

  const onQr = async (e: ChangeEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const file = input.files?.[0];
    try {
      if (!file) return;
      const text = await decodeQrImage(file);
      if (text === null) {
        if (reportMissingQr) console.error("No QR code found in image");
        return;
      }
      importLinks(text);
    } catch (err) {
      console.error("Failed to parse QR code:", err);
    } finally {
      input.value = "";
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

  const pickers = (
    <>
      <input
        ref={fileInput}
        type="file"
        accept=".txt,.conf,.json"
        hidden
        data-testid="import-file-input"
        onChange={(e) => void onFile(e)}
      />
      <input
        ref={qrInput}
        type="file"
        accept="image/*"
        hidden
        data-testid="import-qr-input"
        onChange={(e) => void onQr(e)}
      />
    </>
  );

  return {
    pickers,
    openFile: () => fileInput.current?.click(),
    openQr: () => qrInput.current?.click(),
    pasteFromClipboard,
  };
}
