// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { Suspense, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SurfaceProps } from "./lazyPart";

// Each test gets the modules afresh: the queue and the registered parts live for a page's life.
async function fresh() {
  vi.resetModules();
  const first = await import("./firstScreen");
  const parts = await import("./lazyPart");
  return { ...first, ...parts };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("work after the first screen", () => {
  it("waits for the first screen, then runs one task at a time, in order, past a task that fails", async () => {
    const { afterFirstScreen, firstScreenDrawn } = await fresh();
    const done: string[] = [];
    let finishSlow!: () => void;
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    afterFirstScreen(() => new Promise<void>((r) => (finishSlow = r)).then(() => void done.push("slow")));
    afterFirstScreen(() => {
      throw new Error("broken");
    });
    afterFirstScreen(() => void done.push("after"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(done).toEqual([]);

    firstScreenDrawn();
    await vi.advanceTimersByTimeAsync(10);
    expect(done).toEqual([]);
    finishSlow();
    await vi.advanceTimersByTimeAsync(10);
    expect(done).toEqual(["slow", "after"]);
    expect(console.error).toHaveBeenCalledWith(new Error("broken"));

    // Once released, new work runs at the next idle moment.
    afterFirstScreen(() => void done.push("late"));
    await vi.advanceTimersByTimeAsync(10);
    expect(done).toEqual(["slow", "after", "late"]);
  });

  it("starts anyway when no frame comes (a window started hidden)", async () => {
    const { afterFirstScreen, FIRST_SCREEN_LATEST_MS } = await fresh();
    const task = vi.fn();
    afterFirstScreen(task);
    await vi.advanceTimersByTimeAsync(FIRST_SCREEN_LATEST_MS - 10);
    expect(task).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(task).toHaveBeenCalledTimes(1);
  });
});

describe("a lazy part", () => {
  function Counter({ label }: { label: string }) {
    const [n, setN] = useState(0);
    return (
      <button data-testid="part" onClick={() => setN(n + 1)}>
        {label} {n}
      </button>
    );
  }

  it("is fetched by the prefetch after the first screen, and then renders at once with no fallback", async () => {
    const { lazyPart, prefetchParts, firstScreenDrawn } = await fresh();
    const load = vi.fn(async () => Counter);
    const part = lazyPart(load);
    prefetchParts();
    expect(load).not.toHaveBeenCalled();
    firstScreenDrawn();
    await vi.advanceTimersByTimeAsync(10);
    expect(load).toHaveBeenCalledTimes(1);

    const { getByTestId } = render(
      <Suspense fallback={<span data-testid="fallback" />}>
        <part.Component label="ready" />
      </Suspense>,
    );
    // In the very first commit.
    expect(getByTestId("part").textContent).toBe("ready 0");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("shown before its code is there: suspends, then keeps its state when its parent renders again", async () => {
    const { lazyPart } = await fresh();
    let resolve!: (c: typeof Counter) => void;
    const part = lazyPart(() => new Promise<typeof Counter>((r) => (resolve = r)));
    const tree = (label: string) => (
      <Suspense fallback={<span data-testid="fallback" />}>
        <part.Component label={label} />
      </Suspense>
    );
    const view = render(tree("a"));
    expect(view.queryByTestId("fallback")).not.toBeNull();
    await act(async () => resolve(Counter));
    act(() => view.getByTestId("part").click());
    expect(view.getByTestId("part").textContent).toBe("a 1");
    view.rerender(tree("b"));
    expect(view.getByTestId("part").textContent).toBe("b 1");
  });

  it("as a dialog: nothing is fetched or mounted until it is first opened, and it stays mounted once closed", async () => {
    const { lazyDialog } = await fresh();
    function Dialog({ open }: { open: boolean }) {
      return <span data-testid="dialog">{open ? "open" : "closed"}</span>;
    }
    const load = vi.fn(async () => Dialog);
    const LazyDialog = lazyDialog(load);
    const view = render(<LazyDialog open={false} />);
    expect(load).not.toHaveBeenCalled();
    expect(view.queryByTestId("dialog")).toBeNull();
    await act(async () => view.rerender(<LazyDialog open />));
    expect(view.getByTestId("dialog").textContent).toBe("open");
    view.rerender(<LazyDialog open={false} />);
    expect(view.getByTestId("dialog").textContent).toBe("closed");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("as a surface: its control alone until the code comes; a click then opens it once it arrives, and a failed fetch may be tried again", async () => {
    const { lazySurface } = await fresh();
    function Menu({ trigger, defaultOpen = false }: SurfaceProps) {
      const [open, setOpen] = useState(defaultOpen);
      return (
        <span data-testid="menu" data-open={open} onClick={() => setOpen(!open)}>
          {trigger}
        </span>
      );
    }
    let attempt = 0;
    let resolve!: (c: typeof Menu) => void;
    const load = vi.fn(() => {
      attempt++;
      return attempt === 1 ? Promise.reject(new Error("offline")) : new Promise<typeof Menu>((r) => (resolve = r));
    });
    const Surface = lazySurface(load);
    const own = vi.fn();
    const view = render(<Surface trigger={<button data-testid="control" onClick={own} />} />);
    expect(view.queryByTestId("menu")).toBeNull();
    expect(load).not.toHaveBeenCalled();

    // The first fetch fails: the control stays as it was.
    await act(async () => view.getByTestId("control").click());
    expect(view.queryByTestId("menu")).toBeNull();
    // The next click fetches again and the surface opens when the code comes.
    await act(async () => view.getByTestId("control").click());
    expect(own).toHaveBeenCalledTimes(2);
    await act(async () => resolve(Menu));
    expect(view.getByTestId("menu").dataset.open).toBe("true");
    expect(view.getByTestId("menu").contains(view.getByTestId("control"))).toBe(true);

    // A surface drawn once the code is there starts closed, its control inside it.
    const later = render(<Surface trigger={<button data-testid="other" />} />);
    expect(later.getAllByTestId("menu")[1].dataset.open).toBe("false");
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe("a lazy surface whose code arrives during a press on its control", () => {
  function Menu({ trigger, defaultOpen = false }: SurfaceProps) {
    return (
      <span data-testid="menu" data-open={defaultOpen}>
        {trigger}
      </span>
    );
  }

  it.each([
    ["the press ends in a click: the surface opens", true, "true"],
    ["the press ends elsewhere: the surface comes closed", false, "false"],
  ])("%s", async (_, clicks, open) => {
    const { lazySurface, prefetchParts, firstScreenDrawn } = await fresh();
    let resolve!: (c: typeof Menu) => void;
    const Surface = lazySurface(() => new Promise<typeof Menu>((r) => (resolve = r)));
    const view = render(<Surface trigger={<button data-testid="control" />} />);
    // The prefetch has asked for the code, which is slow to come.
    prefetchParts();
    firstScreenDrawn();
    await act(() => vi.advanceTimersByTimeAsync(1200));
    const control = view.getByTestId("control");
    fireEvent.pointerDown(control);
    await act(async () => resolve(Menu));
    // The control the press began on is still the one on screen.
    expect(view.getByTestId("control")).toBe(control);
    if (clicks) {
      fireEvent.pointerUp(control);
      fireEvent.click(control);
    } else {
      fireEvent.pointerUp(document.body);
    }
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(view.getByTestId("menu").dataset.open).toBe(open);
  });
});

describe("a lazy surface whose code arrives while its control has the keyboard's focus", () => {
  function Menu({ trigger }: SurfaceProps) {
    return <span data-testid="menu">{trigger}</span>;
  }

  it.each([
    ["the focus moves to the control inside the surface", true],
    ["a control without focus takes none", false],
  ])("%s", async (_, focused) => {
    const { lazySurface, prefetchParts, firstScreenDrawn } = await fresh();
    let resolve!: (c: typeof Menu) => void;
    const Surface = lazySurface(() => new Promise<typeof Menu>((r) => (resolve = r)));
    const view = render(
      <>
        <button data-testid="before" />
        <Surface trigger={<button data-testid="control" />} />
      </>,
    );
    const alone = view.getByTestId("control");
    (focused ? alone : view.getByTestId("before")).focus();
    // The prefetch brings the code while the user is on the control.
    prefetchParts();
    firstScreenDrawn();
    await act(() => vi.advanceTimersByTimeAsync(1200));
    await act(async () => resolve(Menu));
    const inside = view.getByTestId("control");
    expect(inside).not.toBe(alone);
    expect(view.getByTestId("menu").contains(inside)).toBe(true);
    expect(document.activeElement).toBe(focused ? inside : view.getByTestId("before"));
  });
});
