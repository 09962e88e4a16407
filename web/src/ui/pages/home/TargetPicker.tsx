// The button under the connect button names the target; its menu (TargetMenu,
// whose code loads after the first screen) lists every group, server and
// complete configuration, by section.
import { Badge, Button, makeStyles, Text, tokens } from "@fluentui/react-components";
import { ChevronDown20Regular, Group20Regular } from "@fluentui/react-icons";
import { useStore } from "zustand";
import { serversStore } from "../../../engine/stores/serversStore";
import { isGroup, isRawProfile, type ConnectTarget } from "../../../engine/types";
import { lazySurface } from "../../app/lazyPart";
import { ProtocolBadge } from "../../components/badges/ServerBadges";
import { Flag } from "../../components/flag/Flag";
import { useTranslation } from "../../i18n";
import type { TargetMenuProps } from "./TargetMenu";
import { latencyText, serverName } from "./targetText";

const TargetMenu = lazySurface<TargetMenuProps>(() => import("./TargetMenu").then((m) => m.TargetMenu));

const useStyles = makeStyles({
  trigger: { minWidth: "320px", maxWidth: "440px", height: "56px", justifyContent: "space-between", gap: "8px" },
  body: { display: "flex", flexDirection: "column", alignItems: "flex-start", minWidth: 0, flex: 1 },
  // The name gives way to the flag and the badge, which keep their width.
  line: {
    display: "flex",
    alignItems: "center",
    gap: "6px",
    minWidth: 0,
    maxWidth: "100%",
    "& > .fui-Badge, & > [data-flag]": { flexShrink: 0 },
  },
  name: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontWeight: tokens.fontWeightSemibold },
  sub: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
});

function ActiveTarget({ target, memberCount }: { target: ConnectTarget | null; memberCount: number }) {
  const styles = useStyles();
  const { t } = useTranslation();
  if (!target) return <Text className={styles.name}>{t("home.selectServer")}</Text>;
  if (isRawProfile(target)) {
    const latency = latencyText(target.latency);
    return (
      <div className={styles.body}>
        <span className={styles.line}>
          <Flag name={target.name} />
          <Text className={styles.name}>{target.name}</Text>
        </span>
        <Text className={styles.sub}>
          {target.primaryAddress ?? ""}
          {latency !== null && ` · ${latency}`}
        </Text>
      </div>
    );
  }
  if (isGroup(target)) {
    return (
      <div className={styles.body}>
        <span className={styles.line}>
          <Group20Regular />
          <Text className={styles.name}>{target.name}</Text>
          <Badge appearance="tint" size="small" color="brand">
            {t("servers.autoGroup")}
          </Badge>
        </span>
        <Text className={styles.sub}>{t("servers.autoGroupNodes", { count: memberCount })}</Text>
      </div>
    );
  }
  const latency = latencyText(target.latency);
  return (
    <div className={styles.body}>
      <span className={styles.line}>
        <Flag name={target.name} />
        <Text className={styles.name} data-testid="picker-name">
          {serverName(target)}
        </Text>
        <ProtocolBadge protocol={target.protocol} otherColour="success" />
      </span>
      {latency !== null && <Text className={styles.sub}>{latency}</Text>}
    </div>
  );
}

export function TargetPicker({ disabled, onChoose }: { disabled: boolean; onChoose: (id: string) => void }) {
  const styles = useStyles();
  const servers = useStore(serversStore, (s) => s.servers);
  const active = useStore(serversStore, (s) => s.getActiveTarget());
  const existing = new Set(active && isGroup(active) ? servers.map((s) => s.id) : []);
  const membersOf = (memberIds: string[]) => memberIds.filter((id) => existing.has(id)).length;

  return (
    <TargetMenu
      onChoose={onChoose}
      trigger={
        <Button
          className={styles.trigger}
          disabled={disabled}
          data-testid="target-picker"
          icon={<ChevronDown20Regular />}
          iconPosition="after"
        >
          <ActiveTarget target={active} memberCount={active && isGroup(active) ? membersOf(active.memberIds) : 0} />
        </Button>
      }
    />
  );
}
