// The update dialog's rules, kept apart from the view: which notes to show
// and whether a postponed version is offered at this start.

export const SKIP_VERSION_KEY = "nimbolane_update_skip_version";
export const SKIP_COUNT_KEY = "nimbolane_update_skip_count";
/** A postponed version is offered again on every third start. */
export const SKIP_THRESHOLD = 3;

export interface UpdateNotes {
  version: string;
  notes: string;
  notesRu?: string;
}

/** Release notes are either plain text or a JSON object with the English and Russian texts. */
export function notesOf(version: string, body: string | null | undefined): UpdateNotes {
  let parsed: unknown;
  try {
    parsed = body === null || body === undefined ? {} : JSON.parse(body);
  } catch {
    return { version, notes: body ?? "" };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { version, notes: body ?? "" };
  const record = parsed as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const notes = text(record.notes) ?? text(record.notes_en) ?? body ?? "";
  const notesRu = text(record.notes_ru);
  return notesRu === undefined ? { version, notes } : { version, notes, notesRu };
}

/**
 * Whether the dialog opens for `version` at this start, updating the stored
 * count the way the skip rule says.
 */
export function shouldOffer(version: string, storage: Storage): boolean {
  if (storage.getItem(SKIP_VERSION_KEY) !== version) return true;
  const count = Number.parseInt(storage.getItem(SKIP_COUNT_KEY) ?? "0", 10);
  const seen = Number.isNaN(count) ? 0 : count;
  if (seen >= SKIP_THRESHOLD) {
    storage.setItem(SKIP_COUNT_KEY, "1");
    return true;
  }
  storage.setItem(SKIP_COUNT_KEY, String(seen + 1));
  return false;
}

/** "Later": this version stays hidden on the next two starts. */
export function postpone(version: string, storage: Storage): void {
  storage.setItem(SKIP_VERSION_KEY, version);
  storage.setItem(SKIP_COUNT_KEY, "1");
}

/**
 * Russian notes for a Russian window when there are any. Unlike the texts'
 * own language rule, "system" compares the browser's tag case-sensitively.
 */
export function notesToShow(
  notes: UpdateNotes,
  languageSetting: "system" | "en" | "ru",
  browserTag: string | undefined,
): string {
  const russian = languageSetting === "system" ? (browserTag ?? "").startsWith("ru") : languageSetting === "ru";
  return russian && notes.notesRu ? notes.notesRu : notes.notes;
}
