// A part of the views that the first screen does not show (a page, a dialog):
// its code is a chunk of its own, fetched once the first screen is idle
// (prefetchParts) or when it is first shown, whichever comes first. Once the
// chunk is there the part renders at once, with no suspended frame between
// the click and its content.
import {
  cloneElement,
  createElement,
  lazy,
  Suspense,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentType,
  type KeyboardEvent,
  type MouseEvent,
  type PointerEvent,
  type ReactElement,
} from "react";
import { afterFirstScreen } from "./firstScreen";

export interface LazyPart<P extends object> {
  Component: ComponentType<P>;
  /** Fetches the part's code; the same promise every time. */
  preload: () => Promise<ComponentType<P>>;
  /** The part's component once its code is there, else null. */
  current: () => ComponentType<P> | null;
  /** Settles when the code has arrived, without asking for it. */
  arrived: Promise<ComponentType<P>>;
}

const registered: (() => Promise<unknown>)[] = [];

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  let arrive!: (component: ComponentType<P>) => void;
  const arrived = new Promise<ComponentType<P>>((resolve) => (arrive = resolve));
  const preload = () =>
    (pending ??= load().then(
      (component) => {
        loaded = component;
        arrive(component);
        return component;
      },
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
  return { Component, preload, current: () => loaded, arrived };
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

/** What a lazy surface's component takes: the control that opens it, and whether it opens at once. */
export interface SurfaceProps {
  trigger: ReactElement<{
    onClick?: (e: MouseEvent) => void;
    onPointerDown?: (e: PointerEvent) => void;
    onKeyDown?: (e: KeyboardEvent) => void;
  }>;
  defaultOpen?: boolean;
}

/**
 * A menu, popover or dialog whose control is on the first screen but whose
 * surface is not: until the surface's code is there the control is drawn on
 * its own, and a click on it then fetches the code and opens the surface as
 * soon as it arrives. Once the code is there (the prefetch brings it soon
 * after the first screen) the control is drawn inside the surface's own
 * component, as if nothing had been deferred.
 */
const PRESS_ENDS = ["pointerup", "pointercancel", "keyup"] as const;
const CONTROL_MARK = "data-lazy-control";

export function lazySurface<P extends SurfaceProps>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const part = lazyPart(load);
  return function LazySurface(props: P) {
    const [Loaded, setLoaded] = useState<ComponentType<P> | null>(() => part.current());
    const [clicked, setClicked] = useState(false);
    // The control is not replaced while a press on it is under way: its click
    // would end on a control no longer there, and the browser would drop it.
    const [pressed, setPressed] = useState(false);
    const holding = useRef(false);
    // The control drawn inside the surface is another element than the one
    // drawn alone: keyboard focus on the one alone moves to its successor.
    const mark = useId();
    const refocus = useRef(false);
    useEffect(() => {
      if (Loaded) return;
      let live = true;
      void part.arrived.then((component) => live && setLoaded(() => component));
      return () => {
        live = false;
      };
    }, [Loaded]);
    const swapped = Loaded !== null && !pressed;
    useLayoutEffect(() => {
      if (!swapped || !refocus.current) return;
      refocus.current = false;
      for (const el of document.querySelectorAll<HTMLElement>(`[${CONTROL_MARK}]`))
        if (el.getAttribute(CONTROL_MARK) === mark) el.focus();
    }, [swapped, mark]);
    const { trigger } = props;
    if (swapped) {
      // A surface opened by the click moves focus itself.
      if (!clicked && document.activeElement?.getAttribute(CONTROL_MARK) === mark) refocus.current = true;
      const control = cloneElement(trigger, { [CONTROL_MARK]: mark } as object);
      return createElement(Loaded, { ...props, trigger: control, ...(clicked ? { defaultOpen: true } : {}) });
    }
    const hold =
      <E>(own?: (e: E) => void) =>
      (e: E) => {
        own?.(e);
        if (holding.current) return;
        holding.current = true;
        setPressed(true);
        const release = () => {
          for (const name of PRESS_ENDS) document.removeEventListener(name, release, true);
          // After the click that ends the press, which comes in the same task.
          setTimeout(() => setPressed((holding.current = false)));
        };
        for (const name of PRESS_ENDS) document.addEventListener(name, release, true);
      };
    return cloneElement(trigger, {
      [CONTROL_MARK]: mark,
      onPointerDown: hold(trigger.props.onPointerDown),
      onKeyDown: hold(trigger.props.onKeyDown),
      onClick: (e: MouseEvent) => {
        trigger.props.onClick?.(e);
        setClicked(true);
        // A failed fetch leaves the control as it was, for the next click to try again.
        part.preload().catch(() => setClicked(false));
      },
    } as object);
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
