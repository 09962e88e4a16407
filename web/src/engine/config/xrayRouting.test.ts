// @vitest-environment jsdom
// The routing rules the builder writes, applied by the real core to real
// requests on loopback. Two local web servers stand for the two ways out:
// the "direct" outbound is pointed at one and the "proxy" outbound at the
// other, so each answer names the outbound the core chose. Through the SOCKS
// inbound a request goes to an address and carries its name only in the Host
// header, the way tunnelled traffic arrives, so a rule can match only the
// name the core sniffs; through the HTTP inbound the name is the request's
// own target. The core is found as NIMBOLANE_TEST_CORE or on PATH; without
// one the suite says it skipped, and CI (NIMBOLANE_REQUIRE_CORE) fails.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request, type Server as HttpServer } from "node:http";
import { connect, createServer as createTcpServer, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { coreMissing, findCore } from "../../test/coreTestSupport";
import { RU_PRESET } from "../stores/routingStore";
import { buildXrayConfig } from "./xrayConfig";
import { server, setRouting } from "../../test/fixtures";
import { API_INBOUND_TAG } from "../types";

const core = findCore();
const EXCHANGE_MS = 10_000;

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const probe = createTcpServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address() as { port: number };
      probe.close(() => resolve(port));
    });
  });
}

async function answering(text: string): Promise<{ server: HttpServer; port: number }> {
  const s = createServer((req, res) => {
    const body = `${text} ${(req.headers.host ?? "").replace(/:\d+$/, "")}`;
    res.writeHead(200, { "content-type": "text/plain", "content-length": Buffer.byteLength(body), connection: "close" });
    res.end(body);
  });
  await new Promise<void>((resolve) => s.listen(0, "127.0.0.1", resolve));
  return { server: s, port: (s.address() as { port: number }).port };
}

// Reads until `complete` finds the bytes so far whole (it gives their
// length), and no further.
function readUntil(socket: Socket, complete: (bytes: Buffer) => number | null): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    let bytes = Buffer.alloc(0);
    const finish = (error?: Error) => {
      socket.off("data", onData).off("error", finish).off("end", onEnd);
      if (error) reject(error);
      else resolve(bytes);
    };
    const onData = (chunk: Buffer) => {
      bytes = Buffer.concat([bytes, chunk]);
      const length = complete(bytes);
      if (length !== null) {
        bytes = bytes.subarray(0, length);
        finish();
      }
    };
    const onEnd = () => finish(new Error(`connection closed after ${bytes.length} bytes: ${bytes.toString("latin1")}`));
    socket.on("data", onData).once("error", finish).once("end", onEnd);
  });
}

const bytes = (n: number) => (b: Buffer) => (b.length >= n ? n : null);

// The body of an HTTP response with a Content-Length.
function responseBody(b: Buffer): number | null {
  const text = b.toString("latin1");
  const end = text.indexOf("\r\n\r\n");
  if (end < 0) return null;
  const length = /\r\ncontent-length: *(\d+)/i.exec(text.slice(0, end));
  if (!length) return null;
  const total = end + 4 + Number(length[1]);
  return b.length >= total ? total : null;
}

// A plain HTTP request through the core's SOCKS inbound to an address; the
// name is in the Host header only.
async function throughSocks(socksPort: number, host: string, targetPort: number): Promise<string> {
  const socket = connect(socksPort, "127.0.0.1");
  socket.setTimeout(EXCHANGE_MS, () => socket.destroy(new Error("SOCKS exchange timed out")));
  try {
    await new Promise<void>((resolve, reject) => socket.once("connect", resolve).once("error", reject));
    socket.write(Buffer.from([5, 1, 0]));
    expect([...(await readUntil(socket, bytes(2)))]).toEqual([5, 0]);
    const port = Buffer.alloc(2);
    port.writeUInt16BE(targetPort);
    socket.write(Buffer.concat([Buffer.from([5, 1, 0, 1, 127, 0, 0, 1]), port]));
    const reply = await readUntil(socket, bytes(10));
    expect(reply[1]).toBe(0);
    socket.write(`GET / HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
    const response = (await readUntil(socket, responseBody)).toString("latin1");
    return response.slice(response.indexOf("\r\n\r\n") + 4);
  } finally {
    socket.destroy();
  }
}

// A proxy request through the core's HTTP inbound.
function throughHttp(httpPort: number, host: string, targetPort: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const req = request({
      host: "127.0.0.1",
      port: httpPort,
      path: `http://${host}:${targetPort}/`,
      headers: { host: `${host}:${targetPort}`, connection: "close" },
      // A connection of its own: the core closes each after its answer.
      agent: false,
      timeout: EXCHANGE_MS,
    });
    req.once("timeout", () => req.destroy(new Error("HTTP exchange timed out")));
    req.once("error", reject);
    req.once("response", (res) => {
      let body = "";
      res.setEncoding("latin1");
      res.on("data", (d: string) => (body += d));
      res.once("end", () => resolve(body));
      res.once("error", reject);
    });
    req.end();
  });
}

async function waitForPort(port: number, child: ChildProcess): Promise<void> {
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the core ended with ${child.exitCode}`);
    const open = await new Promise<boolean>((resolve) => {
      const s = connect(port, "127.0.0.1");
      s.once("connect", () => (s.destroy(), resolve(true)));
      s.once("error", () => resolve(false));
    });
    if (open) return;
    if (Date.now() > deadline) throw new Error(`the core did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe.skipIf(!core)("the real core routes by the rules the builder writes", () => {
  const dir = mkdtempSync(join(tmpdir(), "nimbolane-routing-test-"));
  let direct: { server: HttpServer; port: number };
  let proxy: { server: HttpServer; port: number };
  let child: ChildProcess | null = null;
  let socksPort = 0;
  let httpPort = 0;
  let output = "";

  beforeAll(async () => {
    direct = await answering("direct");
    proxy = await answering("proxy");
    socksPort = await freePort();
    httpPort = await freePort();

    // The Russian preset as it is stored; geo data is not on the development
    // host, so its name rule stands without the geo-site category.
    const [, domains] = structuredClone([...RU_PRESET]);
    setRouting({ mode: "global", rules: [{ ...domains, geosite: undefined }] });
    const config = buildXrayConfig(server({ address: "server.example" }), socksPort, httpPort);

    // Only what cannot work offline changes: the two ways out end at the
    // local servers, the statistics inbound (on a port not chosen free) is
    // left out, and names resolve from a fixed table.
    const outbounds = config.outbounds as { tag: string }[];
    const to = (tag: string, port: number) => ({ tag, protocol: "freedom", settings: { redirect: `127.0.0.1:${port}` } });
    config.outbounds = outbounds.map((o) =>
      o.tag === "proxy" ? to("proxy", proxy.port) : o.tag === "direct" ? to("direct", direct.port) : o,
    );
    config.inbounds = (config.inbounds as { tag: string }[]).filter((i) => i.tag !== API_INBOUND_TAG);
    config.dns = {
      hosts: { "xn--e1afmkfd.xn--p1ai": "127.0.0.1", "mail.ru": "127.0.0.1", "example.com": "127.0.0.1", "xn--p1ai.example.com": "127.0.0.1" },
    };
    const file = join(dir, "config.json");
    writeFileSync(file, JSON.stringify(config));

    child = spawn(core!, ["-config", file], { stdio: ["ignore", "pipe", "pipe"] });
    child.stdout!.on("data", (d) => (output += d));
    child.stderr!.on("data", (d) => (output += d));
    try {
      await waitForPort(socksPort, child);
      await waitForPort(httpPort, child);
    } catch (e) {
      throw new Error(`${(e as Error).message}\n${output}`);
    }
  }, 60_000);

  afterAll(async () => {
    if (child && child.exitCode === null) {
      const ended = new Promise((resolve) => child!.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child!.kill("SIGKILL"), 5_000);
      await ended;
      clearTimeout(timer);
    }
    await Promise.all([direct, proxy].map((s) => s && new Promise((r) => s.server.close(r))));
    rmSync(dir, { recursive: true, force: true });
  });

  const cases: [string, string, string][] = [
    ["a name under .рф, as clients send it", "xn--e1afmkfd.xn--p1ai", "direct"],
    ["a name under .ru", "mail.ru", "direct"],
    ["a name outside the preset", "example.com", "proxy"],
    ["a name holding the ASCII form of рф only as a label", "xn--p1ai.example.com", "proxy"],
  ];

  describe.each([
    ["the SOCKS inbound, to an address", (host: string) => throughSocks(socksPort, host, direct.port)],
    ["the HTTP inbound", (host: string) => throughHttp(httpPort, host, direct.port)],
  ])("through %s", (_label, send) => {
    it.each(cases)("%s (%s) goes %s", async (_what, host, way) => {
      expect(await send(host)).toBe(`${way} ${host}`);
    }, 30_000);
  });
});

coreMissing(core, "the real core routes by the rules the builder writes");
