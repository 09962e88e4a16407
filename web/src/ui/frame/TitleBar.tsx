// The window has no system frame: this bar drags it, shows the connection's
// state and holds the window's own buttons.
import { Button, makeStyles, mergeClasses, Text, tokens } from "@fluentui/react-components";
import { Dismiss20Regular, Maximize20Regular, SquareMultiple20Regular, Subtract20Regular } from "@fluentui/react-icons";
import { useEffect, useState } from "react";
import { useStore } from "zustand";
import { appWindow } from "../../bridge/plugins";
import { listen } from "../../bridge/ipc";
import { connectionStore } from "../../engine/connection/connectionStore";
import { authStore } from "../../account/authStore";
import { NotificationBell } from "../components/bell/NotificationBell";

const useStyles = makeStyles({
  bar: {
    display: "flex",
    alignItems: "center",
    height: "32px",
    flexShrink: 0,
    padding: "0 12px",
    backgroundColor: tokens.colorNeutralBackground3,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
    userSelect: "none",
  },
  name: { fontSize: "12px", fontWeight: 600 },
  status: { display: "flex", alignItems: "center", gap: "6px", marginLeft: "auto" },
  dot: { width: "8px", height: "8px", borderRadius: "50%", flexShrink: 0 },
  connected: { backgroundColor: tokens.colorPaletteGreenBackground3 },
  connecting: {
    backgroundColor: tokens.colorPaletteYellowBackground3,
    animationName: { "0%": { opacity: 1 }, "50%": { opacity: 0.3 }, "100%": { opacity: 1 } },
    animationDuration: "1s",
    animationIterationCount: "infinite",
  },
  // Leaving a connection is on its way to "disconnected": the same dot, still pulsing.
  disconnecting: {
    backgroundColor: tokens.colorNeutralStroke1,
    animationName: { "0%": { opacity: 1 }, "50%": { opacity: 0.3 }, "100%": { opacity: 1 } },
    animationDuration: "1s",
    animationIterationCount: "infinite",
  },
  disconnected: { backgroundColor: tokens.colorNeutralStroke1 },
  error: { backgroundColor: tokens.colorPaletteRedBackground3 },
  group: { display: "flex", alignItems: "center", marginLeft: "12px" },
  button: {
    minWidth: "32px",
    height: "32px",
    padding: 0,
    borderRadius: 0,
    border: "none",
    backgroundColor: "transparent",
    ":hover": { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  close: {
    ":hover": { backgroundColor: tokens.colorPaletteRedBackground3, color: tokens.colorNeutralForegroundOnBrand },
    ":hover .fui-Button__icon": { color: tokens.colorNeutralForegroundOnBrand },
  },
});

const dotStyle = {
  connected: "connected",
  connecting: "connecting",
  disconnecting: "disconnecting",
  disconnected: "disconnected",
  error: "error",
} as const;

/** Asks the window whether it is maximised now and after every resize. */
function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const ask = () => {
      appWindow.isMaximized().then(
        (m) => live && setMaximized(m === true),
        () => undefined,
      );
    };
    ask();
    let stop: (() => void) | undefined;
    listen(appWindow.resizeEvent, ask).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => undefined,
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
  return maximized;
}

// Failures of the window calls are not reported: the button simply does nothing.
const quietly = (call: () => Promise<unknown>) => () => void call().catch(() => undefined);

export function TitleBar() {
  const styles = useStyles();
  const status = useStore(connectionStore, (s) => s.status);
  const signedIn = useStore(authStore, (s) => Boolean(s.token));
  const maximized = useMaximized();

  return (
    <header className={styles.bar} data-testid="titlebar" data-shell-drag-region="">
      <Text className={styles.name}>Nimbolane</Text>
      <div className={styles.status} data-shell-no-drag="">
        <span
          className={mergeClasses(styles.dot, styles[dotStyle[status] ?? "disconnected"])}
          data-testid="status-dot"
        />
        <Text size={200} data-testid="status-text">
          {status}
        </Text>
      </div>
      {signedIn && (
        <div className={styles.group} data-shell-no-drag="">
          <NotificationBell />
        </div>
      )}
      <div className={styles.group} data-shell-no-drag="">
        <Button
          appearance="subtle"
          className={styles.button}
          icon={<Subtract20Regular />}
          aria-label="minimize"
          data-testid="window-minimize"
          onClick={quietly(appWindow.minimize)}
        />
        <Button
          appearance="subtle"
          className={styles.button}
          icon={maximized ? <SquareMultiple20Regular /> : <Maximize20Regular />}
          aria-label={maximized ? "restore" : "maximize"}
          data-testid="window-maximize"
          data-maximized={maximized ? "true" : "false"}
          onClick={quietly(appWindow.toggleMaximize)}
        />
        <Button
          appearance="subtle"
          className={mergeClasses(styles.button, styles.close)}
          icon={<Dismiss20Regular />}
          aria-label="close"
          data-testid="window-close"
          onClick={quietly(appWindow.close)}
        />
      </div>
    </header>
  );
}
