/**
 * A port field's value as stored: the number typed, or the default while the
 * field is empty or 0. Values beyond 65535 are kept as typed; the back end
 * refuses them at the next connect.
 */
export const portFromInput = (text: string, fallback: number): number => parseInt(text, 10) || fallback;
