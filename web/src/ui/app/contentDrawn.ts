// Each page, popover and dialog marks the moment its first content has been
// drawn: the frame after the content was committed has been painted (the
// task after the animation frame). The page-switch figures read these marks
// (performance entries named "content-drawn:" + the part's name) and hold
// them against the screen.
import { useEffect } from "react";

export const CONTENT_DRAWN = "content-drawn:";

/** Marks `name` drawn once `ready` (its real content, not a placeholder) has been rendered; again each time it is shown anew. */
export function useContentDrawn(name: string, ready = true): void {
  useEffect(() => {
    if (!ready || typeof performance?.mark !== "function" || typeof requestAnimationFrame !== "function") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        // One entry per part, the latest: the timeline does not grow with every visit.
        performance.clearMarks(CONTENT_DRAWN + name);
        performance.mark(CONTENT_DRAWN + name);
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [name, ready]);
}

/** The mark as an element, for a part that is mounted when it is shown (a popover's or a dialog's surface). */
export function ContentDrawnMark({ name }: { name: string }): null {
  useContentDrawn(name);
  return null;
}
