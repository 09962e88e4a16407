// The large round button: its colour and the ring behind it tell the
// connection's state at a glance.
import { Button, makeStyles, mergeClasses, Text, tokens } from "@fluentui/react-components";
import { CheckmarkRegular, PowerRegular } from "@fluentui/react-icons";
import type { ConnectionStatus } from "../../../engine/connection/connectionStore";
import { useTranslation } from "../../i18n";

const useStyles = makeStyles({
  wrap: {
    position: "relative",
    width: "180px",
    height: "180px",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
  },
  ring: {
    position: "absolute",
    top: 0,
    left: 0,
    right: 0,
    bottom: 0,
    borderRadius: "50%",
    border: `2px solid ${tokens.colorNeutralStroke2}`,
    pointerEvents: "none",
  },
  ringConnecting: {
    border: `2px solid ${tokens.colorBrandStroke1}`,
    animationName: { from: { transform: "scale(0.9)", opacity: 0.8 }, to: { transform: "scale(1.3)", opacity: 0 } },
    animationDuration: "1.5s",
    animationIterationCount: "infinite",
  },
  ringConnected: {
    border: `2px solid ${tokens.colorPaletteGreenBorder2}`,
    animationName: { from: { transform: "scale(1)", opacity: 0.6 }, to: { transform: "scale(1.2)", opacity: 0 } },
    animationDuration: "2s",
    animationIterationCount: "infinite",
  },
  button: {
    position: "relative",
    zIndex: 1,
    width: "160px",
    height: "160px",
    minWidth: "160px",
    borderRadius: "50%",
    display: "flex",
    flexDirection: "column",
    gap: "6px",
    color: tokens.colorNeutralForegroundOnBrand,
    backgroundColor: tokens.colorNeutralBackground3,
    border: `1px solid ${tokens.colorNeutralStroke1}`,
    ":hover": { backgroundColor: tokens.colorNeutralBackground3Hover, color: tokens.colorNeutralForeground1 },
  },
  idle: { color: tokens.colorNeutralForeground1 },
  connecting: {
    backgroundColor: tokens.colorBrandBackground,
    animationName: {
      "0%": { boxShadow: `0 0 0 0 ${tokens.colorBrandBackground}` },
      "50%": { boxShadow: `0 0 24px 4px ${tokens.colorBrandBackground}` },
      "100%": { boxShadow: `0 0 0 0 ${tokens.colorBrandBackground}` },
    },
    animationDuration: "1.5s",
    animationIterationCount: "infinite",
  },
  green: {
    backgroundColor: tokens.colorPaletteGreenBackground3,
    ":hover": { backgroundColor: tokens.colorPaletteGreenForeground1, color: tokens.colorNeutralForegroundOnBrand },
  },
  // The kit's own disabled look gives way to the state colours above.
  disabled: { opacity: 0.45 },
  icon: { fontSize: "56px" },
  label: { fontWeight: tokens.fontWeightSemibold, color: "inherit" },
});

const LABELS: Record<ConnectionStatus, string> = {
  connecting: "home.connecting",
  disconnecting: "home.disconnecting",
  connected: "home.connected",
  disconnected: "home.connect",
  error: "home.connect",
};

export function ConnectButton({
  status,
  disabled,
  onPress,
}: {
  status: ConnectionStatus;
  disabled: boolean;
  onPress: () => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const connected = status === "connected";
  return (
    <div className={styles.wrap}>
      <span
        className={mergeClasses(
          styles.ring,
          status === "connecting" && styles.ringConnecting,
          connected && styles.ringConnected,
        )}
      />
      <Button
        className={mergeClasses(
          styles.button,
          status === "connecting" && styles.connecting,
          (connected || status === "disconnecting") && styles.green,
          (status === "disconnected" || status === "error") && styles.idle,
          disabled && styles.disabled,
        )}
        disabled={disabled}
        onClick={onPress}
        data-testid="connect-button"
        data-status={status}
      >
        {connected ? <CheckmarkRegular className={styles.icon} /> : <PowerRegular className={styles.icon} />}
        <Text className={styles.label} data-testid="connect-label">
          {t(LABELS[status])}
        </Text>
      </Button>
    </div>
  );
}
