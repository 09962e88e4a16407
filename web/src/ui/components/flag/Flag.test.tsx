// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { existsSync } from "node:fs";
import path from "node:path";
import { afterEach, expect, it } from "vitest";
import { Flag, flagAddress } from "./Flag";

afterEach(cleanup);

it("draws the code's image, and nothing without a code", () => {
  const { container, rerender } = render(<Flag name="uk-london-1" />);
  const span = container.querySelector("span")!;
  expect(span.dataset.flag).toBe("GB");
  expect(span.style.backgroundImage).toBe(`url("/flags/gb.svg")`);
  rerender(<Flag name="Server In Stock" />);
  expect(container.innerHTML).toBe("");
});

it("every code a name can name has its image in the set the build lays out", () => {
  // Two regional indicators name any code; the plain ones are the names' common tokens.
  const names = ["🇩🇪 Frankfurt", "🇦🇽 Mariehamn", "US-East", "UK London", "IN Mumbai", "Server NE 2"];
  const set = path.resolve(__dirname, "../../../../node_modules/flag-icons/flags/4x3");
  for (const name of names) {
    const { container, unmount } = render(<Flag name={name} />);
    const code = container.querySelector("span")!.dataset.flag!;
    expect(flagAddress(code)).toBe(`/flags/${code.toLowerCase()}.svg`);
    expect(existsSync(path.join(set, `${code.toLowerCase()}.svg`)), name).toBe(true);
    unmount();
  }
});
