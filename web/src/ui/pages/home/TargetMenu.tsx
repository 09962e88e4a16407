// The target picker's menu: every group, server and complete configuration,
// by section. Its code loads after the first screen (TargetPicker).
import {
  makeStyles,
  Menu,
  MenuGroup,
  MenuGroupHeader,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  mergeClasses,
  tokens,
} from "@fluentui/react-components";
import { Group20Regular } from "@fluentui/react-icons";
import { useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { serversStore } from "../../../engine/stores/serversStore";
import type { SurfaceProps } from "../../app/lazyPart";
import { Flag } from "../../components/flag/Flag";
import { useTranslation } from "../../i18n";
import { latencyText, serverName } from "./targetText";

const useStyles = makeStyles({
  line: { display: "flex", alignItems: "center", gap: "6px", minWidth: 0, maxWidth: "100%" },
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

export interface TargetMenuProps extends SurfaceProps {
  onChoose: (id: string) => void;
}

export function TargetMenu({ trigger, defaultOpen = false, onChoose }: TargetMenuProps) {
  const styles = useStyles();
  const { t } = useTranslation();
  const servers = useStore(serversStore, (s) => s.servers);
  const groups = useStore(serversStore, (s) => s.groups);
  const rawProfiles = useStore(serversStore, (s) => s.rawProfiles);
  const subscriptions = useStore(serversStore, (s) => s.subscriptions);
  const activeId = useStore(serversStore, (s) => s.activeServerId);

  // The entries are built only while the menu is open: with thousands of
  // servers, every change to the store would otherwise rebuild all of them.
  const [open, setOpen] = useState(defaultOpen);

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
      <MenuTrigger disableButtonEnhancement>{trigger}</MenuTrigger>
      <MenuPopover className={styles.popover}>{open && menuList()}</MenuPopover>
    </Menu>
  );
}
