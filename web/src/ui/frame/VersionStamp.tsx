// The running version, out of sight: the end-to-end tests read it to know
// that the page came up through the app scheme and reached the back end.
import { useEffect, useState } from "react";
import { app } from "../../bridge/plugins";

export function VersionStamp() {
  const [version, setVersion] = useState("");
  useEffect(() => {
    app.version().then(setVersion, () => setVersion(""));
  }, []);
  return (
    <p data-testid="version" hidden>
      {version}
    </p>
  );
}
