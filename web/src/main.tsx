import { watchCoreExitForKillSwitch } from "./engine/healthCheck";
import { bootstrap } from "./ui/bootstrap";

bootstrap(document.getElementById("root")!, { watchCoreExitForKillSwitch });
