// Everything the user can connect to, in sections, with the ways to add,
// refresh, ping, edit, export and remove it. The page keeps only dialog
// state: the records are the servers store's.
import { Button, makeStyles, Spinner, Text, tokens } from "@fluentui/react-components";
import { Add20Regular, Delete20Regular, Flash20Regular, Server24Regular, Share20Regular } from "@fluentui/react-icons";
import { useCallback, useMemo, useState, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import { connectionStore } from "../../../engine/connection/connectionStore";
import { serversStore } from "../../../engine/stores/serversStore";
import { settingsStore } from "../../../engine/stores/settingsStore";
import type { Server } from "../../../engine/types";
// The page loads after the first screen already: its menu comes with it, ready at the first click.
import { ImportMenuSurface } from "../../components/imports/ImportMenuSurface";
import { useImports } from "../../components/imports/useImports";
import { VirtualList } from "../../components/virtualList/VirtualList";
import { AddSubscriptionDialog, type SubscriptionDraft } from "../../dialogs/addSubscription/AddSubscriptionDialog";
import { EditServerDialog } from "../../dialogs/editServer/EditServerDialog";
import { ImportLinksDialog } from "../../dialogs/importLinks/ImportLinksDialog";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { buildRows, ROW_HEIGHT, type Row } from "./rows";
import {
  GroupCard,
  RawProfileCard,
  SectionDivider,
  SectionTitle,
  ServerCard,
  SubscriptionHeader,
  type CardState,
} from "./ServerCards";
import {
  exportText,
  pingRawProfile,
  pingServer,
  playRawProfile,
  playTarget,
  refreshSubscription,
  selectTarget,
} from "./serverActions";
import { isPingingAll, pingAll, subscribePingAll } from "./pingAll";

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", height: "100%", minHeight: 0, gap: "12px" },
  toolbar: { display: "flex", gap: "8px", alignItems: "center", flexWrap: "wrap" },
  list: { flex: 1, minHeight: 0, paddingRight: "4px" },
  empty: {
    flex: 1,
    display: "flex",
    flexDirection: "column",
    alignItems: "center",
    justifyContent: "center",
    gap: "8px",
    color: tokens.colorNeutralForeground3,
    textAlign: "center",
  },
  emptyIcon: { fontSize: "48px" },
});

const heightOf = (row: Row) => ROW_HEIGHT[row.kind];
const keyOf = (row: Row) => row.key;

/** The page's confirmation goes to the shell's dialog, which may answer later. */
async function confirmed(text: string): Promise<boolean> {
  try {
    return Boolean(await Promise.resolve(window.confirm(text)));
  } catch {
    return false;
  }
}

export function ServersPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("servers");
  const servers = useStore(serversStore, (s) => s.servers);
  const groups = useStore(serversStore, (s) => s.groups);
  const rawProfiles = useStore(serversStore, (s) => s.rawProfiles);
  const subscriptions = useStore(serversStore, (s) => s.subscriptions);
  const activeId = useStore(serversStore, (s) => s.activeServerId);
  const collapsed = useStore(settingsStore, (s) => s.collapsedSubscriptions);
  const status = useStore(connectionStore, (s) => s.status);

  const [linksOpen, setLinksOpen] = useState(false);
  const [subscriptionOpen, setSubscriptionOpen] = useState(false);
  const [draft, setDraft] = useState<SubscriptionDraft>({ address: "", name: "" });
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<Server | null>(null);
  const pinging = useSyncExternalStore(subscribePingAll, isPingingAll);

  const imports = useImports({
    reportMissingQr: true,
    onSubscriptionAddress: (address) => {
      setDraft((d) => ({ ...d, address }));
      setSubscriptionOpen(true);
    },
  });

  const rows = useMemo(
    () => buildRows({ servers, groups, rawProfiles, subscriptions, collapsed }, t),
    [servers, groups, rawProfiles, subscriptions, collapsed, t],
  );
  const existing = useMemo(() => new Set(servers.map((s) => s.id)), [servers]);

  const stateOf = useCallback(
    (id: string): CardState => (id !== activeId ? "idle" : status === "connected" ? "connected" : "active"),
    [activeId, status],
  );

  const refresh = async (row: Extract<Row, { kind: "subscription" }>) => {
    setBusy(true);
    try {
      await refreshSubscription(row.subscription);
    } finally {
      setBusy(false);
    }
  };

  const clearAll = async () => {
    if (await confirmed(t("servers.clearConfirm"))) serversStore.getState().clearServers();
  };

  const exportAll = () => {
    navigator.clipboard.writeText(exportText()).catch((e: unknown) => console.error("Failed to write clipboard:", e));
  };

  const render = (row: Row) => {
    const store = serversStore.getState();
    switch (row.kind) {
      case "title":
        return <SectionTitle text={row.text} count={row.count} />;
      case "divider":
        return <SectionDivider />;
      case "subscription":
        return (
          <SubscriptionHeader
            subscription={row.subscription}
            count={row.count}
            collapsed={row.collapsed}
            canGroup={row.servers >= 2}
            busy={busy}
            onToggle={() => settingsStore.getState().toggleSubscriptionCollapse(row.subscription.id)}
            onRefresh={() => void refresh(row)}
            onCreateGroup={() => {
              const group = serversStore.getState().createAutoGroupForSubscription(row.subscription.id);
              if (group) serversStore.getState().setActiveServer(group.id);
            }}
            onDelete={() => store.removeSubscription(row.subscription.id)}
          />
        );
      case "server":
        return (
          <ServerCard
            server={row.server}
            state={stateOf(row.server.id)}
            onSelect={() => void selectTarget(row.server.id)}
            onPlay={() => void playTarget(row.server.id)}
            onEdit={() => setEditing({ ...row.server })}
            onPing={() => void pingServer(row.server.id)}
            onDelete={() => store.removeServer(row.server.id)}
          />
        );
      case "group":
        return (
          <GroupCard
            group={row.group}
            memberCount={row.group.memberIds.filter((id) => existing.has(id)).length}
            state={stateOf(row.group.id)}
            onSelect={() => void selectTarget(row.group.id)}
            onPlay={() => void playTarget(row.group.id)}
            onDelete={() => store.removeGroup(row.group.id)}
          />
        );
      case "raw":
        return (
          <RawProfileCard
            profile={row.profile}
            state={stateOf(row.profile.id)}
            onSelect={() => void selectTarget(row.profile.id)}
            onPlay={() => void playRawProfile(row.profile.id)}
            onPing={() => void pingRawProfile(row.profile.id)}
            onDelete={() => store.removeRawProfile(row.profile.id)}
          />
        );
    }
  };

  return (
    <div className={styles.root} data-onboarding="servers-content" data-testid="page-servers">
      <div className={styles.toolbar}>
        <ImportMenuSurface
          trigger={
            <Button appearance="primary" icon={<Add20Regular />} data-testid="servers-add">
              {t("servers.add")}
            </Button>
          }
          actions={{
            onLinks: () => setLinksOpen(true),
            onFile: imports.openFile,
            onQr: imports.openQr,
            onClipboard: () => void imports.pasteFromClipboard(),
            onSubscription: () => setSubscriptionOpen(true),
          }}
        />
        <Button icon={<Share20Regular />} onClick={exportAll} data-testid="servers-export">
          {t("servers.export")}
        </Button>
        {rows.length > 0 && (
          <>
            <Button
              icon={pinging ? <Spinner size="tiny" /> : <Flash20Regular />}
              disabled={pinging}
              onClick={() => void pingAll()}
              data-testid="servers-ping-all"
            >
              {pinging ? t("servers.pinging") : t("servers.pingAll")}
            </Button>
            <Button icon={<Delete20Regular />} onClick={() => void clearAll()} data-testid="servers-clear">
              {t("servers.clearAll")}
            </Button>
          </>
        )}
      </div>

      {rows.length === 0 ? (
        <div className={styles.empty} data-testid="servers-empty">
          <Server24Regular className={styles.emptyIcon} />
          <Text size={500} weight="semibold">
            {t("servers.noServers")}
          </Text>
          <Text>{t("servers.noServersHint")}</Text>
        </div>
      ) : (
        <VirtualList
          items={rows}
          heightOf={heightOf}
          keyOf={keyOf}
          render={render}
          className={styles.list}
          data-testid="servers-list"
        />
      )}

      <ImportLinksDialog open={linksOpen} onOpenChange={setLinksOpen} />
      <AddSubscriptionDialog
        open={subscriptionOpen}
        onOpenChange={setSubscriptionOpen}
        draft={draft}
        onDraftChange={setDraft}
        clearOnClose={false}
        busy={busy}
        onBusyChange={setBusy}
      />
      <EditServerDialog
        server={editing}
        onClose={() => setEditing(null)}
        onSave={(next) => {
          serversStore.getState().updateServer(next.id, next);
          setEditing(null);
        }}
      />
    </div>
  );
}
