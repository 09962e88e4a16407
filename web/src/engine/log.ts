// The program's own log (the Logs page reads it) and the text of a failure.
import { logsStore, type LogLevel } from "./stores/logsStore";

export function log(level: LogLevel, message: string): void {
  logsStore.getState().addLog(level, message);
}

/** A command rejects with its failure text; our own throws carry an Error. */
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** For promises whose failure has nothing left to tell. */
export const ignore = (): undefined => undefined;
