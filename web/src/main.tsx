import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { app } from "./host/plugins";

// Shown until the root view exists: proves the page loads through the app
// scheme and reaches the back end through the bridge.
function Placeholder() {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    app.version().then(setVersion, () => setVersion(null));
  }, []);
  return (
    <main style={{ fontFamily: "system-ui, sans-serif", padding: 24 }}>
      <h1>Nimbolane</h1>
      <p data-testid="version">{version ?? ""}</p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Placeholder />
  </StrictMode>,
);
