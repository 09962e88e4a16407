// @vitest-environment jsdom
import { cleanup, render } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { Flag } from "./Flag";

afterEach(cleanup);

it("shows the flag-icons classes for the code, and nothing without one", () => {
  const { container, rerender } = render(<Flag name="uk-london-1" />);
  expect(container.querySelector("span")?.className).toBe("fi fi-gb");
  rerender(<Flag name="Server In Stock" />);
  expect(container.innerHTML).toBe("");
});
