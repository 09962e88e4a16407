// @vitest-environment jsdom
// The imports pick their files in the shell's open dialog and read them back
// through the shell, never through the web view's own file input.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../../bridge/ipc", () => import("../../../test/bridge"));
const decoded: { bytes: number[]; type: string }[] = [];
vi.mock("./imports", async (original) => ({
  ...(await original<typeof import("./imports")>()),
  // jsdom draws no images: the decoder gets the bytes the shell read.
  decodeQrImage: async (blob: Blob) => {
    decoded.push({ bytes: [...new Uint8Array(await blob.arrayBuffer())], type: blob.type });
    return decoded.length === 1 ? link("QR Амстердам") : null;
  },
}));

import { serversStore } from "../../../engine/stores/serversStore";
import { bridge } from "../../../test/bridge";
import { IMAGE_FILTERS, LINK_FILE_FILTERS, useImports } from "./useImports";

function link(name: string): string {
  const userinfo = String.fromCharCode(...new TextEncoder().encode("chacha20-ietf-poly1305:пароль-1"));
  return `ss://${btoa(userinfo)}@203.0.113.7:8388#${encodeURIComponent(name)}`;
}

function Harness() {
  const imports = useImports({ onSubscriptionAddress: () => undefined, reportMissingQr: true });
  return (
    <>
      <button data-testid="file" onClick={imports.openFile} />
      <button data-testid="qr" onClick={imports.openQr} />
    </>
  );
}

const click = async (id: string) => {
  await act(async () => {
    fireEvent.click(screen.getByTestId(id));
    await new Promise((r) => setTimeout(r, 0));
  });
};
const names = () => serversStore.getState().servers.map((s) => s.name);

describe("imports through the shell's open dialog", () => {
  let errors: unknown[][];
  beforeEach(() => {
    bridge.reset();
    serversStore.setState({ servers: [] });
    decoded.length = 0;
    errors = [];
    vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => void errors.push(args));
    render(<Harness />);
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it("a file of links, Base64 as subscriptions serve it, is picked, read and imported", async () => {
    const path = "C:\\Users\\Мария\\Загрузки\\ключи 🇳🇱.txt";
    bridge.on("plugin:dialog|open", () => path);
    bridge.on("plugin:fs|read_text_file", () => btoa([link("JP Tokyo"), link("US Dallas")].join("\n")));
    await click("file");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ options: { multiple: false, filters: LINK_FILE_FILTERS } }]);
    expect(bridge.callsOf("plugin:fs|read_text_file")).toEqual([{ path }]);
    expect(names()).toEqual(["JP Tokyo", "US Dallas"]);
    expect(document.querySelector("input[type=file]")).toBeNull();
  });

  it("a QR image is read as bytes and decoded; an image without a code is reported", async () => {
    bridge.on("plugin:dialog|open", () => "/home/user/key.PNG");
    bridge.on("plugin:fs|read_file", () => [0x89, 0x50, 0x4e, 0x47]);
    await click("qr");
    expect(bridge.callsOf("plugin:dialog|open")).toEqual([{ options: { multiple: false, filters: IMAGE_FILTERS } }]);
    expect(bridge.callsOf("plugin:fs|read_file")).toEqual([{ path: "/home/user/key.PNG" }]);
    expect(decoded).toEqual([{ bytes: [0x89, 0x50, 0x4e, 0x47], type: "image/png" }]);
    expect(names()).toEqual(["QR Амстердам"]);

    await click("qr");
    expect(names()).toEqual(["QR Амстердам"]);
    expect(errors).toEqual([["No QR code found in image"]]);
  });

  it("a cancelled dialog reads nothing; a file the shell refuses imports nothing and says why", async () => {
    bridge.on("plugin:dialog|open", () => null);
    await click("file");
    await click("qr");
    expect(bridge.callsOf("plugin:fs|read_text_file")).toEqual([]);
    expect(bridge.callsOf("plugin:fs|read_file")).toEqual([]);

    bridge.on("plugin:dialog|open", () => "/tmp/links.txt");
    bridge.on("plugin:fs|read_text_file", () => {
      throw new Error("forbidden path: /tmp/links.txt");
    });
    await click("file");
    expect(names()).toEqual([]);
    expect(errors.map((e) => e[0])).toEqual(["Failed to import file:"]);
  });
});
