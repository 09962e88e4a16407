// A scrolling list that draws only the rows in view (and a margin around
// them). Rows have known heights, so the list's full height and each row's
// place are known without drawing it; or, for rows whose height depends on
// their text (a log line that wraps), a height to assume until the row has
// been drawn once and measured.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";

export interface VirtualListProps<T> {
  items: T[];
  heightOf: (item: T) => number;
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  /** Pixels drawn beyond each edge of the view, so a quick scroll shows no gap. */
  overscan?: number;
  /** heightOf is only a guess: each row's height is measured once it is drawn. */
  measured?: boolean;
  /** Kept scrolled to the end while it is there, as rows come and heights are learnt. */
  stickToEnd?: boolean;
  /**
   * Where measured heights are kept, by key. A page that is left and shown
   * again hands in the same map, so that its rows are placed right in the
   * first frame instead of being drawn, measured and moved once more.
   */
  heightCache?: Map<string, number>;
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
  measured = false,
  stickToEnd = false,
  heightCache,
  className,
  style,
  ...rest
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  // Null until the view has been measured, before the first frame: rows drawn
  // for an assumed view would mostly be drawn for nothing.
  const [view, setView] = useState<{ top: number; height: number } | null>(null);
  // The first frame draws the view alone; the margin follows once it is on screen.
  const [margin, setMargin] = useState(false);
  // Measured heights by key; a change bumps `learnt` so that the places are worked out again.
  const ownHeights = useRef(new Map<string, number>());
  const heights = useRef(heightCache ?? ownHeights.current);
  const [learnt, setLearnt] = useState(0);
  const atEnd = useRef(stickToEnd);

  const offsets = useMemo(() => {
    const out = new Array<number>(items.length + 1);
    let y = 0;
    for (let i = 0; i < items.length; i++) {
      out[i] = y;
      y += (measured && heights.current.get(keyOf(items[i]))) || heightOf(items[i]);
    }
    out[items.length] = y;
    return out;
    // `learnt` stands for the measured heights, which live in a ref.
  }, [items, heightOf, keyOf, measured, learnt]);

  const measureRow = useCallback(
    (key: string) => (el: HTMLDivElement | null) => {
      if (!el) return;
      const h = el.offsetHeight;
      if (h > 0 && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        setLearnt((n) => n + 1);
      }
    },
    [],
  );

  // Keys of rows gone from the list are forgotten once they outnumber the rows.
  useEffect(() => {
    const known = heights.current;
    if (known.size <= 2 * items.length + 100) return;
    const present = new Set(items.map(keyOf));
    for (const key of known.keys()) if (!present.has(key)) known.delete(key);
  }, [items, keyOf]);

  useEffect(() => {
    if (typeof requestAnimationFrame !== "function") {
      setMargin(true);
      return;
    }
    const frame = requestAnimationFrame(() => setMargin(true));
    return () => cancelAnimationFrame(frame);
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight || ASSUMED_VIEW });
    // A list that sticks to its end opens there, not at the top.
    if (stickToEnd) el.scrollTop = el.scrollHeight;
    // Only the user's scrolling decides whether the list is at its end.
    const scrolled = () => {
      atEnd.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
      measure();
    };
    measure();
    el.addEventListener("scroll", scrolled, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      el.removeEventListener("scroll", scrolled);
      observer?.disconnect();
    };
  }, []);

  const total = offsets[items.length];

  // New rows, or rows found taller than assumed, push the end further down: a
  // list that was at its end stays there.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!stickToEnd || !el || !atEnd.current) return;
    el.scrollTop = el.scrollHeight;
    // The rows at the end are drawn before the frame is, not after the scroll event.
    setView({ top: el.scrollTop, height: el.clientHeight || ASSUMED_VIEW });
  }, [stickToEnd, total]);

  const around = margin ? overscan : 0;
  const start = view ? firstBelow(offsets, Math.max(0, view.top - around)) : 0;
  let end = start;
  const bottom = view ? view.top + view.height + around : 0;
  while (end < items.length && offsets[end] < bottom) end++;

  const drawn: ReactNode[] = [];
  for (let i = start; i < end; i++) {
    const item = items[i];
    drawn.push(
      <div
        key={keyOf(item)}
        ref={measured ? measureRow(keyOf(item)) : undefined}
        style={{
          position: "absolute",
          top: offsets[i],
          left: 0,
          right: 0,
          height: measured ? undefined : heightOf(item),
        }}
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
