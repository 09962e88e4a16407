// The first screen comes first: what it does not show (the analytics and push
// SDKs, the other pages' code) waits until the first screen has been drawn
// and the page has a moment to spare, and then runs one piece per idle slot,
// so that no later piece competes with the first frame or with each other.
// A window that starts hidden in the tray draws no frame; the work then
// starts a few seconds after the page at the latest.

export const FIRST_SCREEN_LATEST_MS = 3000;

type Task = () => unknown;

let released = false;
let running = false;
let fallback: ReturnType<typeof setTimeout> | null = null;
const queue: Task[] = [];

const IDLE_LATEST_MS = 1000;

/** Runs `run` in the next idle slot, or after a second at the latest (a hidden page may never be idle). */
function whenIdle(run: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => unknown })
    .requestIdleCallback;
  if (typeof idle !== "function") {
    setTimeout(run, 0);
    return;
  }
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  idle(once, { timeout: IDLE_LATEST_MS });
  setTimeout(once, IDLE_LATEST_MS + 100);
}

/** Runs the queue one task per idle slot; a task's promise is awaited before the next starts. */
function drain(): void {
  const task = queue.shift();
  running = task !== undefined;
  if (!task) return;
  whenIdle(() => {
    let result: unknown;
    try {
      result = task();
    } catch (e) {
      console.error(e);
    }
    Promise.resolve(result)
      .catch((e) => console.error(e))
      .finally(drain);
  });
}

function release(): void {
  if (released) return;
  released = true;
  if (fallback !== null) clearTimeout(fallback);
  fallback = null;
  drain();
}

/** The frame has drawn the first screen: from the next idle moment on, the waiting work runs. */
export function firstScreenDrawn(): void {
  whenIdle(release);
}

/** Runs `task` once the first screen is on screen and the page is idle (at once, in the next idle slot, after that). */
export function afterFirstScreen(task: Task): void {
  queue.push(task);
  if (released) {
    if (!running) drain();
    return;
  }
  fallback ??= setTimeout(release, FIRST_SCREEN_LATEST_MS);
}
