// Ping All over a provider's list of thousands, some of which never answer:
// each such ping waits out the back end's connect bound (5 s), so one ping
// after another would take the better part of an hour. A bounded number run
// at once; each answer reaches the list as it comes (gathered for a moment so
// that the servers store, which is written to local storage on every change,
// is not rewritten once per server), and the list keeps its order. There is
// one run at a time: Ping All while one runs joins it, also from a page that
// was left and opened again meanwhile.
import { serversStore } from "../../../engine/stores/serversStore";
import { rawProfileLatency, serverLatency } from "./serverActions";

/** Pings in flight at once: far below what the back end measures at once, so no figure waits for it. */
export const PING_ALL_AT_ONCE = 96;
/** How long answers are gathered before they are written to the list. */
export const PING_ALL_FLUSH_MS = 200;

let running: Promise<void> | null = null;
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of listeners) listener();
}

/** For the page's "pinging" state: whether a Ping All runs now. */
export function isPingingAll(): boolean {
  return running !== null;
}

export function subscribePingAll(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

interface Latencies {
  servers: Map<string, number>;
  rawProfiles: Map<string, number>;
}
type Answer = { list: keyof Latencies; id: string; latency: number | null };

async function run(): Promise<void> {
  const { servers, rawProfiles } = serversStore.getState();
  // Servers first, then raw profiles, each in list order; groups are not pinged.
  const jobs: Array<() => Promise<Answer>> = [
    ...servers.map((s) => async (): Promise<Answer> => ({ list: "servers", id: s.id, latency: await serverLatency(s.id) })),
    ...rawProfiles.map(
      (p) => async (): Promise<Answer> => ({ list: "rawProfiles", id: p.id, latency: await rawProfileLatency(p.id) }),
    ),
  ];

  let pending: Latencies = { servers: new Map(), rawProfiles: new Map() };
  const flush = () => {
    const batch = pending;
    pending = { servers: new Map(), rawProfiles: new Map() };
    if (batch.servers.size > 0 || batch.rawProfiles.size > 0) serversStore.getState().setLatencies(batch);
  };
  const timer = setInterval(flush, PING_ALL_FLUSH_MS);

  let next = 0;
  const lane = async () => {
    while (next < jobs.length) {
      const answer = await jobs[next++]();
      // Gone from the list meanwhile: nothing to show.
      if (answer.latency !== null) pending[answer.list].set(answer.id, answer.latency);
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(PING_ALL_AT_ONCE, jobs.length) }, lane));
  } finally {
    clearInterval(timer);
    flush();
  }
}

/** Pings every server and raw profile; while a run is under way, answers that run. */
export function pingAll(): Promise<void> {
  if (running) return running;
  const current = run().finally(() => {
    running = null;
    changed();
  });
  running = current;
  changed();
  return current;
}
