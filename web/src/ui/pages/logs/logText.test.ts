import { describe, expect, it } from "vitest";
import { exportFileName, exportText, logTime } from "./logText";


describe("the log's text", () => {
  it("writes one line per entry, oldest first, without a final line feed", () => {
    const at = (h: number, m: number, s: number) => new Date(2026, 0, 2, h, m, s);
    const text = exportText([
      { id: 1, timestamp: at(0, 5, 9), level: "info", message: "first" },
      { id: 2, timestamp: at(23, 59, 0), level: "error", message: "two\nlines" },
    ]);
    expect(text).toBe("[00:05:09] [INFO] first\n[23:59:00] [ERROR] two\nlines");
  });

  it("uses the 24-hour clock with two digits each", () => {
    expect(logTime(new Date(2026, 5, 1, 13, 4, 5))).toBe("13:04:05");
  });

  it("names the file after the date in UTC", () => {
    // 00:30 on 1 March in Moscow is still 28 February in UTC.
    expect(exportFileName(new Date("2026-02-28T21:30:00Z"))).toBe("nimbolane-logs-2026-02-28.txt");
    expect(exportFileName(new Date("2026-12-31T23:59:59Z"))).toBe("nimbolane-logs-2026-12-31.txt");
  });
});
