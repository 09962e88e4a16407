// What the import menus of the Home and Servers pages do with a text, a
// file, an image and the clipboard. Every flow adds manual servers, and only
// when at least one link was read: nothing is shown otherwise.
import { bytesToText, decodeBase64 } from "../../../engine/links/base64";
import { parseShareLinks } from "../../../engine/links/links";
import { serversStore } from "../../../engine/stores/serversStore";

/** Imports the share links in `text` as manual servers; how many were read. */
export function importLinks(text: string): number {
  const servers = parseShareLinks(text);
  if (servers.length > 0) serversStore.getState().importServers(servers);
  return servers.length;
}

/** A file's links: the whole file may be Base64 of the list, as subscriptions serve it. */
export function linksOfFileText(text: string): string {
  const trimmed = text.trim();
  const bytes = decodeBase64(trimmed);
  return bytes !== null && bytes.length > 0 ? bytesToText(bytes) : text;
}

export const isWebAddress = (text: string) => text.startsWith("http://") || text.startsWith("https://");

type QrDecoder = (data: Uint8ClampedArray, width: number, height: number) => { data: string } | null;
let decoder: Promise<QrDecoder> | null = null;

/** The QR decoder is big and rarely needed: it is fetched on the first QR import only. */
function qrDecoder(): Promise<QrDecoder> {
  decoder ??= import("jsqr").then((m) => m.default as unknown as QrDecoder);
  return decoder;
}

/** The image's pixels at its own size. */
async function imagePixels(file: Blob): Promise<ImageData> {
  const url = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d");
    if (!context) throw new Error("no 2D canvas");
    context.drawImage(image, 0, 0);
    return context.getImageData(0, 0, canvas.width, canvas.height);
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** The text of the QR code in an image, or null when it holds none. */
export async function decodeQrImage(file: Blob): Promise<string | null> {
  const [decode, pixels] = await Promise.all([qrDecoder(), imagePixels(file)]);
  return decode(pixels.data, pixels.width, pixels.height)?.data ?? null;
}
