// The button under the connect button names the target; its menu lists
// every group, server and complete configuration, by section.
import {
  Badge,
  Button,
  makeStyles,
  Menu,
  MenuGroup,
  MenuGroupHeader,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  mergeClasses,
  Text,
  tokens,
} from "@fluentui/react-components";
import { ChevronDown20Regular, Group20Regular } from "@fluentui/react-icons";
import { useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { serversStore } from "../../../engine/stores/serversStore";
import { isGroup, isRawProfile, type ConnectTarget, type Server } from "../../../engine/types";
import { ProtocolBadge } from "../../components/badges/ServerBadges";
import { Flag } from "../../components/flag/Flag";
import { useTranslation } from "../../i18n";

const useStyles = makeStyles({
  trigger: { minWidth: "320px", maxWidth: "440px", height: "56px", justifyContent: "space-between", gap: "8px" },
  body: { display: "flex", flexDirection: "column", alignItems: "flex-start", minWidth: 0, flex: 1 },
  line: { display: "flex", alignItems: "center", gap: "6px", minWidth: 0, maxWidth: "100%" },
  name: { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontWeight: tokens.fontWeightSemibold },
  sub: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200 },
  popover: { maxHeight: "360px", minWidth: "320px", overflowY: "auto" },
  item: { minWidth: 0 },
  activeItem: { backgroundColor: tokens.colorBrandBackground2 },
  latency: {
    marginLeft: "auto",
    paddingLeft: "12px",
    color: tokens.colorNeutralForeground3,
    fontSize: tokens.fontSizeBase200,
  },
});

const latencyText = (latency?: number) => (latency !== undefined && latency >= 0 ? `${latency}ms` : null);
const serverName = (s: Server) => s.name || `${s.address}:${s.port}`;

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
  const { t } = useTranslation();
  const servers = useStore(serversStore, (s) => s.servers);
  const groups = useStore(serversStore, (s) => s.groups);
  const rawProfiles = useStore(serversStore, (s) => s.rawProfiles);
  const subscriptions = useStore(serversStore, (s) => s.subscriptions);
  const activeId = useStore(serversStore, (s) => s.activeServerId);
  const active = useStore(serversStore, (s) => s.getActiveTarget());

  // The entries are built only while the menu is open: with thousands of
  // servers, every change to the store would otherwise rebuild all of them.
  const [open, setOpen] = useState(false);
  const existing = new Set(active && isGroup(active) ? servers.map((s) => s.id) : []);
  const membersOf = (memberIds: string[]) => memberIds.filter((id) => existing.has(id)).length;

  const entry = (id: string, icon: ReactNode, name: string, latency?: number) => (
    <MenuItem
      key={id}
      icon={icon as never}
      className={mergeClasses(styles.item, id === activeId && styles.activeItem)}
      onClick={() => onChoose(id)}
      data-testid="picker-entry"
      data-active={id === activeId}
    >
      <span className={styles.line}>
        {name}
        {latencyText(latency) !== null && <span className={styles.latency}>{latencyText(latency)}</span>}
      </span>
    </MenuItem>
  );
  const flag = (name: string) => <Flag name={name} />;

  const menuList = () => {
    const manualGroups = groups.filter((g) => g.subscriptionId === undefined);
    const subscriptionGroups = subscriptions.flatMap((s) => groups.filter((g) => g.subscriptionId === s.id));
    const allGroups = [...manualGroups, ...subscriptionGroups];
    const manualServers = servers.filter((s) => s.subscriptionId === undefined);
    const manualProfiles = rawProfiles.filter((p) => p.subscriptionId === undefined);
    return (
      <MenuList>
        {allGroups.length > 0 && (
          <MenuGroup>
            <MenuGroupHeader>{t("servers.groupsSection")}</MenuGroupHeader>
            {allGroups.map((g) => entry(g.id, <Group20Regular />, g.name))}
          </MenuGroup>
        )}
        {manualServers.length > 0 && (
          <MenuGroup>
            <MenuGroupHeader>{t("servers.manualServers")}</MenuGroupHeader>
            {manualServers.map((s) => entry(s.id, flag(s.name), serverName(s), s.latency))}
          </MenuGroup>
        )}
        {manualProfiles.length > 0 && (
          <MenuGroup>
            <MenuGroupHeader>{t("servers.manualServers")}</MenuGroupHeader>
            {manualProfiles.map((p) => entry(p.id, flag(p.name), p.name, p.latency))}
          </MenuGroup>
        )}
        {subscriptions.map((sub) => {
          const profiles = rawProfiles.filter((p) => p.subscriptionId === sub.id);
          const own = servers.filter((s) => s.subscriptionId === sub.id);
          if (profiles.length === 0 && own.length === 0) return null;
          return (
            <MenuGroup key={sub.id}>
              <MenuGroupHeader>{sub.name}</MenuGroupHeader>
              {profiles.map((p) => entry(p.id, flag(p.name), p.name, p.latency))}
              {own.map((s) => entry(s.id, flag(s.name), serverName(s), s.latency))}
            </MenuGroup>
          );
        })}
      </MenuList>
    );
  };

  return (
    // Pinned below and cut to the room there: flipped above, a long menu would run out of the window.
    <Menu
      positioning={{ position: "below", pinned: true, autoSize: "height" }}
      open={open}
      onOpenChange={(_, d) => setOpen(d.open)}
    >
      <MenuTrigger disableButtonEnhancement>
        <Button
          className={styles.trigger}
          disabled={disabled}
          data-testid="target-picker"
          icon={<ChevronDown20Regular />}
          iconPosition="after"
        >
          <ActiveTarget target={active} memberCount={active && isGroup(active) ? membersOf(active.memberIds) : 0} />
        </Button>
      </MenuTrigger>
      <MenuPopover className={styles.popover}>{open && menuList()}</MenuPopover>
    </Menu>
  );
}
