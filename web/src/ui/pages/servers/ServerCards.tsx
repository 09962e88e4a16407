// The Servers page's rows: cards of servers, groups and raw profiles, and
// the section titles and subscription headers between them.
import {
  Badge,
  Button,
  makeStyles,
  Menu,
  MenuItem,
  MenuList,
  MenuPopover,
  MenuTrigger,
  mergeClasses,
  Text,
  tokens,
} from "@fluentui/react-components";
import {
  ArrowSync20Regular,
  ChevronDown20Regular,
  ChevronRight20Regular,
  Delete20Regular,
  Edit20Regular,
  Flash20Regular,
  Group20Regular,
  MoreHorizontal20Regular,
  Play20Filled,
} from "@fluentui/react-icons";
import { useState, type MouseEvent, type ReactNode } from "react";
import { userSubscriptionId, type Subscription } from "../../../engine/stores/serversStore";
import type { RawProfile, Server, ServerGroup } from "../../../engine/types";
import { LatencyBadge, ProtocolBadge } from "../../components/badges/ServerBadges";
import { Flag } from "../../components/flag/Flag";
import { useTranslation } from "../../i18n";
import { expiryText } from "./expiry";

const useStyles = makeStyles({
  card: {
    boxSizing: "border-box",
    height: "64px",
    display: "flex",
    alignItems: "center",
    gap: "12px",
    padding: "0 8px 0 14px",
    borderRadius: tokens.borderRadiusLarge,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    backgroundColor: tokens.colorNeutralBackground1,
    cursor: "pointer",
    ":hover": { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  active: { border: `2px solid ${tokens.colorBrandStroke1}` },
  connected: { border: `2px solid ${tokens.colorPaletteGreenBorder2}` },
  main: { flex: 1, minWidth: 0, display: "flex", flexDirection: "column", gap: "2px" },
  // The name gives way to its badges, which keep their width whatever the language.
  nameLine: { display: "flex", alignItems: "center", gap: "8px", minWidth: 0, "& > .fui-Badge": { flexShrink: 0 } },
  name: { fontWeight: tokens.fontWeightSemibold, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
  detail: {
    color: tokens.colorNeutralForeground3,
    fontSize: tokens.fontSizeBase200,
    overflow: "hidden",
    textOverflow: "ellipsis",
    whiteSpace: "nowrap",
  },
  side: { display: "flex", alignItems: "center", gap: "4px", flexShrink: 0 },
  flag: { flexShrink: 0, borderRadius: "2px" },
  dot: {
    width: "8px",
    height: "8px",
    borderRadius: "50%",
    flexShrink: 0,
    backgroundColor: tokens.colorPaletteGreenBackground3,
    animationName: { "0%": { opacity: 1 }, "50%": { opacity: 0.3 }, "100%": { opacity: 1 } },
    animationDuration: "1.5s",
    animationIterationCount: "infinite",
  },
  title: { height: "36px", display: "flex", alignItems: "center", gap: "8px", fontWeight: tokens.fontWeightSemibold },
  divider: { height: "17px", display: "flex", alignItems: "center" },
  rule: { flex: 1, borderTop: `1px solid ${tokens.colorNeutralStroke2}` },
  header: { height: "48px", display: "flex", alignItems: "center", gap: "8px", cursor: "pointer", minWidth: 0 },
  headerName: {
    fontWeight: tokens.fontWeightSemibold,
    overflow: "hidden",
    textOverflow: "ellipsis",
    whiteSpace: "nowrap",
  },
  expiry: { color: tokens.colorNeutralForeground3, fontSize: tokens.fontSizeBase200, whiteSpace: "nowrap" },
  expired: { color: tokens.colorPaletteDarkOrangeForeground1 },
  grow: { flex: 1 },
});

export type CardState = "idle" | "active" | "connected";

/**
 * A card's menu is built on its first opening: a long list scrolls through
 * many cards whose menus nobody opens, and each menu costs a popover's hooks.
 */
function LazyMenu({ items, testId, size }: { items: ReactNode; testId: string; size?: "small" }) {
  const [open, setOpen] = useState(false);
  const [built, setBuilt] = useState(false);
  const trigger = (
    <Button
      appearance="subtle"
      size={size}
      icon={<MoreHorizontal20Regular />}
      aria-label="menu"
      data-testid={testId}
      onClick={() => {
        setBuilt(true);
        setOpen(true);
      }}
    />
  );
  if (!built) return trigger;
  return (
    <Menu open={open} onOpenChange={(_, d) => setOpen(d.open)}>
      <MenuTrigger disableButtonEnhancement>{trigger}</MenuTrigger>
      <MenuPopover>
        <MenuList>{items}</MenuList>
      </MenuPopover>
    </Menu>
  );
}

function Card({
  state,
  onSelect,
  onPlay,
  icon,
  name,
  badges,
  detail,
  side,
  menu,
  testId,
}: {
  state: CardState;
  onSelect: () => void;
  onPlay: () => void;
  icon: ReactNode;
  name: string;
  badges: ReactNode;
  detail: ReactNode;
  side?: ReactNode;
  menu: ReactNode;
  testId: string;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const stop = (e: MouseEvent) => e.stopPropagation();
  return (
    <div
      className={mergeClasses(
        styles.card,
        state === "active" && styles.active,
        state === "connected" && styles.connected,
      )}
      onClick={onSelect}
      data-testid={testId}
      data-state={state}
    >
      {state === "connected" && <span className={styles.dot} />}
      {icon}
      <div className={styles.main}>
        <div className={styles.nameLine}>
          <Text className={styles.name} data-testid="card-name">
            {name}
          </Text>
          {badges}
          {state !== "idle" && (
            <Badge appearance="filled" size="small" color={state === "connected" ? "success" : "brand"}>
              {t(state === "connected" ? "servers.connectedServer" : "servers.activeServer")}
            </Badge>
          )}
        </div>
        <Text className={styles.detail}>{detail}</Text>
      </div>
      <div className={styles.side} onClick={stop}>
        {side}
        <Button
          appearance="subtle"
          icon={<Play20Filled />}
          onClick={onPlay}
          aria-label="connect"
          data-testid="card-play"
        />
        <LazyMenu items={menu} testId="card-menu" />
      </div>
    </div>
  );
}

export function ServerCard(props: {
  server: Server;
  state: CardState;
  onSelect: () => void;
  onPlay: () => void;
  onEdit: () => void;
  onPing: () => void;
  onDelete: () => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const { server } = props;
  return (
    <Card
      testId="server-card"
      state={props.state}
      onSelect={props.onSelect}
      onPlay={props.onPlay}
      icon={<Flag name={server.name} className={styles.flag} />}
      name={server.name || `${server.address}:${server.port}`}
      badges={<ProtocolBadge protocol={server.protocol} />}
      detail={`${server.address}:${server.port}`}
      side={<LatencyBadge latency={server.latency} />}
      menu={
        <>
          <MenuItem icon={<Edit20Regular />} onClick={props.onEdit} data-testid="card-edit">
            {t("servers.edit")}
          </MenuItem>
          <MenuItem icon={<Flash20Regular />} onClick={props.onPing} data-testid="card-ping">
            {t("servers.ping")}
          </MenuItem>
          <MenuItem icon={<Delete20Regular />} onClick={props.onDelete} data-testid="card-delete">
            {t("servers.delete")}
          </MenuItem>
        </>
      }
    />
  );
}

export function GroupCard(props: {
  group: ServerGroup;
  memberCount: number;
  state: CardState;
  onSelect: () => void;
  onPlay: () => void;
  onDelete: () => void;
}) {
  const { t } = useTranslation();
  return (
    <Card
      testId="group-card"
      state={props.state}
      onSelect={props.onSelect}
      onPlay={props.onPlay}
      icon={<Group20Regular />}
      name={props.group.name}
      badges={
        <Badge appearance="tint" size="small" color="brand">
          {t("servers.autoGroup")}
        </Badge>
      }
      detail={t("servers.autoGroupNodes", { count: props.memberCount })}
      menu={
        <MenuItem icon={<Delete20Regular />} onClick={props.onDelete} data-testid="card-delete">
          {t("servers.deleteGroup")}
        </MenuItem>
      }
    />
  );
}

export function RawProfileCard(props: {
  profile: RawProfile;
  state: CardState;
  onSelect: () => void;
  onPlay: () => void;
  onPing: () => void;
  onDelete: () => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const { profile } = props;
  return (
    <Card
      testId="raw-card"
      state={props.state}
      onSelect={props.onSelect}
      onPlay={props.onPlay}
      icon={<Flag name={profile.name} className={styles.flag} />}
      name={profile.name}
      badges={null}
      detail={profile.primaryAddress ?? ""}
      side={<LatencyBadge latency={profile.latency} />}
      menu={
        <>
          <MenuItem icon={<Flash20Regular />} onClick={props.onPing} data-testid="card-ping">
            {t("servers.ping")}
          </MenuItem>
          <MenuItem icon={<Delete20Regular />} onClick={props.onDelete} data-testid="card-delete">
            {t("servers.delete")}
          </MenuItem>
        </>
      }
    />
  );
}

export function SectionTitle({ text, count }: { text: string; count?: number }) {
  const styles = useStyles();
  return (
    <div className={styles.title} data-testid="section-title">
      <Text weight="semibold">{text}</Text>
      {count !== undefined && (
        <Badge appearance="tint" size="small" color="informative">
          {count}
        </Badge>
      )}
    </div>
  );
}

export function SectionDivider() {
  const styles = useStyles();
  return (
    <div className={styles.divider}>
      <div className={styles.rule} />
    </div>
  );
}

export function SubscriptionHeader(props: {
  subscription: Subscription;
  count: number;
  collapsed: boolean;
  canGroup: boolean;
  busy: boolean;
  onToggle: () => void;
  onRefresh: () => void;
  onCreateGroup: () => void;
  onDelete: () => void;
}) {
  const styles = useStyles();
  const { t, resolvedLanguage } = useTranslation();
  const { subscription } = props;
  const official = subscription.id === userSubscriptionId;
  const expiry = expiryText(subscription.expiresAt, t, Date.now(), resolvedLanguage);
  const ended = subscription.expiresAt !== undefined && subscription.expiresAt < Date.now();
  const stop = (e: MouseEvent) => e.stopPropagation();
  return (
    <div
      className={styles.header}
      onClick={props.onToggle}
      data-testid="subscription-header"
      data-subscription={subscription.name}
    >
      {props.collapsed ? <ChevronRight20Regular /> : <ChevronDown20Regular />}
      <Text className={styles.headerName}>{subscription.name}</Text>
      <Badge appearance="tint" size="small" color="informative" data-testid="subscription-count">
        {props.count}
      </Badge>
      {official && (
        <Badge appearance="filled" size="small" color="brand">
          Official
        </Badge>
      )}
      {expiry !== null && <Text className={mergeClasses(styles.expiry, ended && styles.expired)}>{expiry}</Text>}
      <span className={styles.grow} />
      <div className={styles.side} onClick={stop}>
        <Button
          appearance="subtle"
          size="small"
          icon={<ArrowSync20Regular />}
          disabled={props.busy}
          onClick={props.onRefresh}
          data-testid="subscription-refresh"
        >
          {t("servers.refresh")}
        </Button>
        {props.canGroup && (
          <Button
            appearance="subtle"
            size="small"
            icon={<Group20Regular />}
            onClick={props.onCreateGroup}
            data-testid="subscription-group"
          >
            {t("servers.createAutoGroup")}
          </Button>
        )}
        {!official && (
          <LazyMenu
            size="small"
            testId="subscription-menu"
            items={
              <MenuItem icon={<Delete20Regular />} onClick={props.onDelete} data-testid="subscription-delete">
                {t("servers.deleteSubscription")}
              </MenuItem>
            }
          />
        )}
      </div>
    </div>
  );
}
