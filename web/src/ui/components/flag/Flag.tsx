// A server name's flag, from the flag-icons set; nothing when the name suggests no country.
// Each flag is an image of its own at a fixed address (vite.config.ts lays them
// out), fetched when it is first drawn: no style sheet names every country's.
import { makeStyles, mergeClasses } from "@fluentui/react-components";
import { flagFromName } from "./flagFromName";

// The set's own box: four by three, as tall as the text's line.
const useStyles = makeStyles({
  flag: {
    display: "inline-block",
    position: "relative",
    width: "1.33333em",
    lineHeight: "1em",
    backgroundPosition: "50%",
    backgroundRepeat: "no-repeat",
    backgroundSize: "contain",
    // A no-break space: an ordinary one collapses, and the box with it when it is a flex item.
    "::before": { content: '"\\00a0"' },
  },
});

export const flagAddress = (code: string) => `/flags/${code.toLowerCase()}.svg`;

export function Flag({ name, className }: { name: string; className?: string }) {
  const styles = useStyles();
  const code = flagFromName(name);
  if (!code) return null;
  return (
    <span
      className={mergeClasses(styles.flag, className)}
      style={{ backgroundImage: `url(${flagAddress(code)})` }}
      data-flag={code}
      aria-hidden
    />
  );
}
