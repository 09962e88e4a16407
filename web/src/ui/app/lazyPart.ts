// A part of the views that the first screen does not show (a page, a dialog):
// its code is a chunk of its own, fetched once the first screen is idle
// (prefetchParts) or when it is first shown, whichever comes first. Once the
// chunk is there the part renders at once, with no suspended frame between
// the click and its content.
import { createElement, lazy, Suspense, useState, type ComponentType } from "react";
import { afterFirstScreen } from "./firstScreen";

export interface LazyPart<P extends object> {
  Component: ComponentType<P>;
  /** Fetches the part's code; the same promise every time. */
  preload: () => Promise<ComponentType<P>>;
}

const registered: (() => Promise<unknown>)[] = [];

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (e: unknown) => {
        // A later showing tries again.
        pending = null;
        throw e;
      },
    ));
  const Suspending = lazy(async () => ({ default: await preload() }));
  function Component(props: P) {
    // Chosen once per instance: switching from the suspending wrapper to the
    // loaded component would mount the part anew and lose its state.
    const [ready] = useState(() => loaded);
    return ready ? createElement(ready, props) : createElement(Suspending, props);
  }
  registered.push(preload);
  return { Component, preload };
}

/**
 * A dialog whose code is not fetched for the first screen: nothing is
 * mounted until it is first opened; from then on it stays mounted, so that
 * it closes with its own motion and keeps its state as a dialog does.
 */
export function lazyDialog<P extends { open: boolean }>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const part = lazyPart(load);
  return function LazyDialog(props: P) {
    const [wanted, setWanted] = useState(props.open);
    if (props.open && !wanted) setWanted(true);
    return wanted ? createElement(Suspense, { fallback: null }, createElement(part.Component, props)) : null;
  };
}

/** Fetches every registered part's code, one after another, once the first screen is idle. */
let prefetching = false;

export function prefetchParts(): void {
  // Once per page: a second call finds everything fetched or on its way.
  if (prefetching) return;
  prefetching = true;
  for (const preload of registered) afterFirstScreen(() => preload().catch(() => undefined));
  // The page-switch figures wait for this before their first click.
  afterFirstScreen(() => performance.mark?.("parts-prefetched"));
}
