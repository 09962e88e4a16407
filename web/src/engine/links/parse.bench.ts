// Time to read a large subscription: 10,000 links as a plain body and the same
// list as one Base64 body. Goal: at most 100 ms each.
//   cd web && npx vitest bench --run src/engine/bench
import { bench, describe } from "vitest";
import { encodeBase64 } from "./base64";
import { parseSubscriptionBody } from "./links";

const UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

function link(i: number): string {
  const host = `node-${i}.example.com`;
  switch (i % 4) {
    case 0:
      return `vless://${UUID}@${host}:443?type=ws&security=tls&path=%2Fws&sni=${host}&fp=chrome#Node%20${i}`;
    case 1: {
      const json = JSON.stringify({ v: "2", ps: `Node ${i}`, add: host, port: "443", id: UUID, aid: "0", net: "ws", tls: "tls" });
      return "vmess://" + encodeBase64(new TextEncoder().encode(json));
    }
    case 2:
      return `trojan://secret-${i}@${host}:443?security=tls&sni=${host}#Node%20${i}`;
    default:
      return `ss://${encodeBase64(new TextEncoder().encode(`aes-256-gcm:secret-${i}`))}@${host}:8388#Node%20${i}`;
  }
}

const plain = Array.from({ length: 10_000 }, (_, i) => link(i)).join("\n");
const base64 = encodeBase64(new TextEncoder().encode(plain));

function check(body: string) {
  const parsed = parseSubscriptionBody(body);
  if (parsed.kind !== "uris" || parsed.servers.length !== 10_000) throw new Error("benchmark body misread");
}

describe("parseSubscriptionBody, 10,000 links", () => {
  bench("plain link list", () => check(plain), { iterations: 10, warmupIterations: 2 });
  bench("Base64 link list", () => check(base64), { iterations: 10, warmupIterations: 2 });
});
