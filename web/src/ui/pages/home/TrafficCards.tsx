// The traffic of the running connection, up and down, on Home.
import { Card, makeStyles, Text, tokens } from "@fluentui/react-components";
import { ArrowDownload20Regular, ArrowUpload20Regular } from "@fluentui/react-icons";
import { useStore } from "zustand";
import { connectionStore } from "../../../engine/connection/connectionStore";
import { useTranslation } from "../../i18n";
import { formatBytes } from "./formatBytes";

const useStyles = makeStyles({
  traffic: { display: "flex", gap: "12px" },
  card: { width: "180px", padding: "12px 16px" },
  cardLabel: { display: "flex", alignItems: "center", gap: "6px", color: tokens.colorNeutralForeground3 },
  cardValue: { fontSize: tokens.fontSizeBase500, fontWeight: tokens.fontWeightSemibold },
});

export function TrafficCards() {
  const styles = useStyles();
  const { t } = useTranslation();
  const upload = useStore(connectionStore, (s) => s.traffic.upload);
  const download = useStore(connectionStore, (s) => s.traffic.download);
  return (
    <div className={styles.traffic} data-testid="home-traffic">
      <Card className={styles.card}>
        <span className={styles.cardLabel}>
          <ArrowUpload20Regular />
          {t("home.upload")}
        </span>
        <Text className={styles.cardValue} data-testid="traffic-upload">
          {formatBytes(upload)}
        </Text>
      </Card>
      <Card className={styles.card}>
        <span className={styles.cardLabel}>
          <ArrowDownload20Regular />
          {t("home.download")}
        </span>
        <Text className={styles.cardValue} data-testid="traffic-download">
          {formatBytes(download)}
        </Text>
      </Card>
    </div>
  );
}
