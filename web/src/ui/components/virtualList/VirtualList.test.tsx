// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { VirtualList } from "./VirtualList";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const items = Array.from({ length: 500 }, (_, i) => ({ id: `r${i}`, text: i === 1 ? "long, wraps" : `row ${i}` }));
const list = (extra: object = {}) => (
  <VirtualList
    items={items}
    heightOf={() => 20}
    keyOf={(i) => i.id}
    render={(i) => <span>{i.text}</span>}
    overscan={0}
    data-testid="list"
    {...extra}
  />
);
const rows = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>("[data-testid=list] > div > div")];

it("draws only the rows in view, placed as if all were there", () => {
  const view = render(list());
  const drawn = rows(view.container);
  // The assumed view of 800 px holds 40 rows of 20 px.
  expect(drawn.map((r) => r.textContent)).toEqual(items.slice(0, 40).map((i) => i.text));
  expect((view.getByTestId("list").firstChild as HTMLElement).style.height).toBe("10000px");
  expect(drawn[39].style.top).toBe("780px");
});

it("measured: a row drawn taller than assumed moves the rows after it and the end", () => {
  // jsdom lays nothing out: each row reports the height its text would take.
  vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.textContent === "long, wraps" ? 45 : 20;
  });
  const view = render(list({ measured: true }));
  const drawn = rows(view.container);
  expect(drawn[1].style.height).toBe("");
  expect(drawn.slice(0, 3).map((r) => r.style.top)).toEqual(["0px", "20px", "65px"]);
  expect((view.getByTestId("list").firstChild as HTMLElement).style.height).toBe("10025px");
});

it("sticking to the end: starts there and follows rows that come while it is there", () => {
  const scrollTop = vi.spyOn(HTMLElement.prototype, "scrollTop", "set");
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
    return parseInt((this.firstChild as HTMLElement | null)?.style.height ?? "0", 10) || 0;
  });
  const view = render(list({ stickToEnd: true }));
  expect(scrollTop).toHaveBeenLastCalledWith(10000);
  act(() =>
    view.rerender(
      <VirtualList
        items={[...items, { id: "new", text: "new" }]}
        heightOf={() => 20}
        keyOf={(i) => i.id}
        render={(i) => <span>{i.text}</span>}
        stickToEnd
        data-testid="list"
      />,
    ),
  );
  expect(scrollTop).toHaveBeenLastCalledWith(10020);
});

it("draws the view alone in its first frame and the margin around it once that frame is on screen", async () => {
  const view = render(list({ overscan: 100 }));
  expect(rows(view.container)).toHaveLength(40);
  await act(() => new Promise<void>((done) => requestAnimationFrame(() => done())));
  // 800 px of view and 100 px below it.
  expect(rows(view.container)).toHaveLength(45);
});

it("measured with a kept cache: a list drawn again places its rows by the heights learnt before", () => {
  const heights = new Map<string, number>();
  const offset = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.textContent === "long, wraps" ? 45 : 20;
  });
  render(list({ measured: true, heightCache: heights })).unmount();
  // Drawn again, nothing is measured before the frame; the cache alone places the rows.
  offset.mockReturnValue(0);
  const again = render(list({ measured: true, heightCache: heights }));
  expect(rows(again.container).slice(0, 3).map((r) => r.style.top)).toEqual(["0px", "20px", "65px"]);
  expect((again.getByTestId("list").firstChild as HTMLElement).style.height).toBe("10025px");
});
