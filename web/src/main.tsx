import { initAnalytics, watchCoreExitForAnalytics } from "./engine/analytics";
import { watchCoreExitForKillSwitch } from "./engine/connection/connectionStore";
import { bootstrap } from "./ui/app/bootstrap";
import "./ui/theme/styles.css";

// Only the test build's front end carries the automation entry points; the
// condition is fixed at build time, so a product build drops the module.
if (import.meta.env.MODE === "automation") void import("./automation");

bootstrap(document.getElementById("root")!, { initAnalytics, watchCoreExitForAnalytics, watchCoreExitForKillSwitch });
