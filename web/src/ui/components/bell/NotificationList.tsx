// The bell's list of the stored notifications. Closing it marks everything
// read: the user has seen it.
import {
  Button,
  makeStyles,
  mergeClasses,
  Popover,
  PopoverSurface,
  PopoverTrigger,
  tokens,
} from "@fluentui/react-components";
import { useStore } from "zustand";
import { notificationsStore, type NotificationItem } from "../../../account/notifications";
import { shell } from "../../../bridge/plugins";
import { ContentDrawnMark } from "../../app/contentDrawn";
import type { SurfaceProps } from "../../app/lazyPart";
import { formatDateTime, useTranslation } from "../../i18n";

const useStyles = makeStyles({
  surface: { width: "320px", maxHeight: "400px", overflowY: "auto", padding: "8px" },
  header: { display: "flex", alignItems: "center", justifyContent: "space-between", padding: "4px 8px 8px" },
  title: { fontWeight: tokens.fontWeightSemibold },
  empty: { textAlign: "center", color: tokens.colorNeutralForeground3, padding: "16px 0" },
  row: {
    display: "flex",
    flexDirection: "column",
    gap: "2px",
    padding: "8px",
    paddingLeft: "11px",
    position: "relative",
    borderRadius: tokens.borderRadiusMedium,
    cursor: "pointer",
    ":hover": { backgroundColor: tokens.colorNeutralBackground1Hover },
  },
  // A bar of its own rather than a one-sided border: the engine draws bits of
  // a one-sided border into the other rounded corners.
  unread: {
    "::before": {
      content: '""',
      position: "absolute",
      left: 0,
      top: "6px",
      bottom: "6px",
      width: "3px",
      borderRadius: "2px",
      backgroundColor: tokens.colorBrandStroke1,
    },
  },
  rowTitle: { fontWeight: tokens.fontWeightSemibold, fontSize: tokens.fontSizeBase200 },
  rowBody: { fontSize: tokens.fontSizeBase200 },
  rowTime: { fontSize: tokens.fontSizeBase100, color: tokens.colorNeutralForeground3 },
});

export function isWebLink(url: string | undefined): url is string {
  return !!url && /^https?:\/\//i.test(url);
}

export function NotificationList({ trigger, defaultOpen }: SurfaceProps) {
  const styles = useStyles();
  const { t, resolvedLanguage } = useTranslation();
  const items = useStore(notificationsStore, (s) => s.items);

  const openItem = (item: NotificationItem) => {
    notificationsStore.getState().markRead(item.id);
    if (isWebLink(item.url)) shell.open(item.url).catch(() => undefined);
  };

  return (
    <Popover
      positioning="below-end"
      defaultOpen={defaultOpen}
      onOpenChange={(_, data) => {
        if (!data.open) notificationsStore.getState().markAllRead();
      }}
    >
      <PopoverTrigger disableButtonEnhancement>{trigger}</PopoverTrigger>
      <PopoverSurface className={styles.surface} data-testid="notification-list">
        <ContentDrawnMark name="bell" />
        <div className={styles.header}>
          <span className={styles.title}>{t("notifications.title")}</span>
          {items.length > 0 && (
            <Button
              size="small"
              appearance="subtle"
              onClick={() => notificationsStore.getState().clear()}
              data-testid="notification-clear"
            >
              {t("notifications.clear")}
            </Button>
          )}
        </div>
        {items.length === 0 ? (
          <div className={styles.empty}>{t("notifications.empty")}</div>
        ) : (
          items.map((item) => (
            <div
              key={item.id}
              role="button"
              tabIndex={0}
              className={mergeClasses(styles.row, !item.read && styles.unread)}
              onClick={() => openItem(item)}
              onKeyDown={(e) => {
                if (e.key === "Enter") openItem(item);
              }}
              data-testid="notification-item"
              data-read={item.read ? "true" : "false"}
            >
              <span className={styles.rowTitle}>{item.title}</span>
              {item.body && <span className={styles.rowBody}>{item.body}</span>}
              <span className={styles.rowTime} data-testid="notification-time">
                {formatDateTime(item.createdAt, resolvedLanguage)}
              </span>
            </div>
          ))
        )}
      </PopoverSurface>
    </Popover>
  );
}
