// How a log entry reads on screen and in the exported file.
import type { LogEntry } from "../../../engine/stores/logsStore";

const two = (n: number) => String(n).padStart(2, "0");

/** Hours, minutes and seconds of the local time, 24-hour clock. */
export const logTime = (d: Date): string => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

/** The exported text: one line per entry, oldest first, no line feed after the last. */
export const exportText = (logs: readonly LogEntry[]): string =>
  logs.map((e) => `[${logTime(e.timestamp)}] [${e.level.toUpperCase()}] ${e.message}`).join("\n");

/** The suggested file name carries the date in UTC, whatever the local zone. */
export const exportFileName = (now: Date): string =>
  `nimbolane-logs-${now.getUTCFullYear()}-${two(now.getUTCMonth() + 1)}-${two(now.getUTCDate())}.txt`;

export const EXPORT_FILTERS = [{ name: "Text Files", extensions: ["txt", "log"] }];
