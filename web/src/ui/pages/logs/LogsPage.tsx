// The front end's in-memory log: read, cleared, or saved to a text file.
import { Badge, Button, makeStyles, Text, tokens } from "@fluentui/react-components";
import { Delete20Regular, Save20Regular } from "@fluentui/react-icons";
import { useEffect, useRef } from "react";
import { dialog, fs } from "../../../bridge/plugins";
import { logsStore } from "../../../engine/stores/logsStore";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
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

export function LogsPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("logs");
  const logs = logsStore((s) => s.logs);
  const clearLogs = logsStore((s) => s.clearLogs);
  const area = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [logs]);

  const exportLogs = async () => {
    const text = exportText(logs);
    try {
      const path = await dialog.save({ defaultPath: exportFileName(new Date()), filters: EXPORT_FILTERS });
      if (!path) return;
      await fs.writeTextFile(path, text);
    } catch (e) {
      console.error("Failed to export logs:", e);
    }
  };

  const empty = logs.length === 0;
  return (
    <div className={styles.root} data-testid="page-logs">
      <div className={styles.toolbar}>
        <Button icon={<Save20Regular />} disabled={empty} data-testid="logs-export" onClick={() => void exportLogs()}>
          {t("servers.export")}
        </Button>
        <Button icon={<Delete20Regular />} disabled={empty} data-testid="logs-clear" onClick={clearLogs}>
          {t("logs.clear")}
        </Button>
        <Text className={styles.count} data-testid="logs-count">
          {logs.length} entries
        </Text>
      </div>
      <div className={styles.area} ref={area} data-testid="logs-area">
        {empty ? (
          <div className={styles.empty}>{`${t("logs.noLogs")}. ${t("logs.noLogsHint")}`}</div>
        ) : (
          logs.map((e) => (
            <div key={e.id} className={styles.row} data-testid="log-row">
              <span className={styles.time}>{logTime(e.timestamp)}</span>
              <span className={styles.level}>
                <Badge appearance="filled" color={LEVEL_COLOR[e.level] ?? "subtle"}>
                  {e.level.toUpperCase()}
                </Badge>
              </span>
              <span className={styles.message}>{e.message}</span>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
