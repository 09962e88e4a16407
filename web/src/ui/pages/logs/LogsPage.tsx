// The front end's in-memory log: read, cleared, or saved to a text file.
import { Badge, Button, makeStyles, MessageBar, MessageBarBody, Text, tokens } from "@fluentui/react-components";
import { Delete20Regular, Save20Regular } from "@fluentui/react-icons";
import { useState } from "react";
import { dialog, fs } from "../../../bridge/plugins";
import { errorText } from "../../../engine/log";
import { logsStore } from "../../../engine/stores/logsStore";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { VirtualList } from "../../components/virtualList/VirtualList";
import type { LogEntry } from "../../../engine/stores/logsStore";
import { EXPORT_FILTERS, exportFileName, exportText, logTime } from "./logText";

const LEVEL_COLOR: Record<string, "informative" | "warning" | "danger"> = {
  info: "informative",
  warning: "warning",
  error: "danger",
};

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", gap: "12px", height: "100%", minHeight: 0 },
  toolbar: { display: "flex", alignItems: "center", gap: "8px" },
  count: { marginLeft: "auto", color: tokens.colorNeutralForeground3 },
  area: {
    flex: 1,
    minHeight: 0,
    overflowY: "auto",
    fontFamily: "Consolas, 'Courier New', monospace",
    fontSize: "12px",
    backgroundColor: tokens.colorNeutralBackground3,
    borderRadius: "6px",
    padding: "12px",
  },
  empty: {
    height: "100%",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    color: tokens.colorNeutralForeground3,
    fontFamily: tokens.fontFamilyBase,
  },
  row: {
    display: "flex",
    gap: "8px",
    alignItems: "flex-start",
    padding: "4px 0",
    borderBottom: `1px solid ${tokens.colorNeutralStroke3}`,
  },
  time: { width: "80px", flexShrink: 0, color: tokens.colorNeutralForeground3 },
  level: { width: "70px", flexShrink: 0 },
  message: { flex: 1, minWidth: 0, whiteSpace: "pre-wrap", overflowWrap: "anywhere" },
});

// One line of text with its badge; a longer message wraps and is measured.
const ROW_HEIGHT = 32;
const rowHeight = () => ROW_HEIGHT;
const keyOf = (e: LogEntry) => String(e.id);
// The rows' measured heights outlive the page: shown again, it places them at once.
const rowHeights = new Map<string, number>();

function LogRow({ entry }: { entry: LogEntry }) {
  const styles = useStyles();
  return (
    <div className={styles.row} data-testid="log-row">
      <span className={styles.time}>{logTime(entry.timestamp)}</span>
      <span className={styles.level}>
        <Badge appearance="filled" color={LEVEL_COLOR[entry.level] ?? "subtle"}>
          {entry.level.toUpperCase()}
        </Badge>
      </span>
      <span className={styles.message}>{entry.message}</span>
    </div>
  );
}
const renderRow = (e: LogEntry) => <LogRow entry={e} />;

export function LogsPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("logs");
  const logs = logsStore((s) => s.logs);
  const clearLogs = logsStore((s) => s.clearLogs);
  // What became of the last export, shown under the toolbar until the next
  // export or a clear of the log.
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);

  const exportLogs = async () => {
    const text = exportText(logs);
    setOutcome(null);
    try {
      const path = await dialog.save({ defaultPath: exportFileName(new Date()), filters: EXPORT_FILTERS });
      if (!path) return;
      await fs.writeTextFile(path, text);
      setOutcome({ ok: true, text: t("logs.exported", { path }) });
    } catch (e) {
      console.error("Failed to export logs:", e);
      setOutcome({ ok: false, text: t("logs.exportFailed", { error: errorText(e) }) });
    }
  };

  const empty = logs.length === 0;
  return (
    <div className={styles.root} data-testid="page-logs">
      <div className={styles.toolbar}>
        <Button icon={<Save20Regular />} disabled={empty} data-testid="logs-export" onClick={() => void exportLogs()}>
          {t("servers.export")}
        </Button>
        <Button
          icon={<Delete20Regular />}
          disabled={empty}
          data-testid="logs-clear"
          onClick={() => {
            setOutcome(null);
            clearLogs();
          }}
        >
          {t("logs.clear")}
        </Button>
        <Text className={styles.count} data-testid="logs-count">
          {logs.length} entries
        </Text>
      </div>
      {outcome && (
        <MessageBar intent={outcome.ok ? "success" : "error"} data-testid="logs-export-outcome">
          <MessageBarBody>{outcome.text}</MessageBarBody>
        </MessageBar>
      )}
      {empty ? (
        <div className={styles.area} data-testid="logs-area">
          <div className={styles.empty}>{`${t("logs.noLogs")}. ${t("logs.noLogsHint")}`}</div>
        </div>
      ) : (
        // Only the entries in view are drawn: a long log costs what a short one does.
        <VirtualList
          items={logs}
          heightOf={rowHeight}
          keyOf={keyOf}
          render={renderRow}
          measured
          heightCache={rowHeights}
          stickToEnd
          className={styles.area}
          data-testid="logs-area"
        />
      )}
    </div>
  );
}
