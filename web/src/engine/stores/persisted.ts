// Reading back a stored record must never let a foreign or damaged value in:
// each field is taken only when it has the type its default has.

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function mergeTyped<T extends object>(persisted: unknown, current: T): T {
  if (!isRecord(persisted)) return current;
  const merged = { ...current } as Record<string, unknown>;
  for (const [key, value] of Object.entries(current)) {
    if (typeof value === "function" || !(key in persisted)) continue;
    const stored = persisted[key];
    if (Array.isArray(value) ? Array.isArray(stored) : typeof stored === typeof value && stored !== null) {
      merged[key] = stored;
    }
  }
  return merged as T;
}
