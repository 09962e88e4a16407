// A server name's flag, from the flag-icons set; nothing when the name suggests no country.
import "flag-icons/css/flag-icons.min.css";
import { flagFromName } from "./flagFromName";

export function Flag({ name, className }: { name: string; className?: string }) {
  const code = flagFromName(name);
  if (!code) return null;
  return (
    <span className={`fi fi-${code.toLowerCase()}${className ? ` ${className}` : ""}`} data-flag={code} aria-hidden />
  );
}
