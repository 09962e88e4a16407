// A scrolling list that draws only the rows in view (and a margin around
// them). Rows have known heights, so the list's full height and each row's
// place are known without drawing it.
import { useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";

export interface VirtualListProps<T> {
  items: T[];
  heightOf: (item: T) => number;
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  /** Pixels drawn beyond each edge of the view, so a quick scroll shows no gap. */
  overscan?: number;
  className?: string;
  style?: CSSProperties;
  "data-testid"?: string;
}

// Before the list has been measured (or where nothing measures, as in tests)
// it assumes a view this tall.
const ASSUMED_VIEW = 800;

function firstBelow(offsets: number[], top: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] <= top) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function VirtualList<T>({
  items,
  heightOf,
  keyOf,
  render,
  overscan = 400,
  className,
  style,
  ...rest
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: ASSUMED_VIEW });

  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    let y = 0;
    for (let i = 0; i < items.length; i++) {
      out[i] = y;
      y += heightOf(items[i]);
    }
    out[items.length] = y;
    return out;
  }, [items, heightOf]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight || ASSUMED_VIEW });
    measure();
    el.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, []);

  const total = offsets[items.length];
  const start = firstBelow(offsets, Math.max(0, view.top - overscan));
  let end = start;
  const bottom = view.top + view.height + overscan;
  while (end < items.length && offsets[end] < bottom) end++;

  const drawn: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const item = items[i];
    drawn.push(
      <div
        key={keyOf(item)}
        style={{ position: "absolute", top: offsets[i], left: 0, right: 0, height: heightOf(item) }}
      >
        {render(item)}
      </div>,
    );
  }

  return (
    <div ref={scroller} className={className} style={{ overflowY: "auto", ...style }} data-testid={rest["data-testid"]}>
      <div style={{ position: "relative", height: total }}>{drawn}</div>
    </div>
  );
}
