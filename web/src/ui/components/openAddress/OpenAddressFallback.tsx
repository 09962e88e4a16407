// Where the browser could not be opened (no browser, no handler for the
// address), the address itself, so that the user can open it elsewhere.
import { Button, makeStyles, Text, tokens } from "@fluentui/react-components";
import { Checkmark16Regular, Copy16Regular } from "@fluentui/react-icons";
import { useEffect, useRef, useState } from "react";
import { shell } from "../../../bridge/plugins";
import { useTranslation } from "../../i18n";

export const ADDRESS_COPIED_MS = 2000;

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", gap: "6px", alignItems: "stretch", textAlign: "start" },
  hint: { color: tokens.colorNeutralForeground3 },
  row: { display: "flex", alignItems: "center", gap: "8px" },
  address: {
    flex: 1,
    minWidth: 0,
    fontFamily: tokens.fontFamilyMonospace,
    fontSize: tokens.fontSizeBase200,
    padding: "4px 8px",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorNeutralBackground3,
    overflowWrap: "anywhere",
    userSelect: "all",
  },
});

/**
 * Opens `url` in the user's browser; resolves true when it opened, false
 * (with the failure on the console) when it did not.
 */
export async function openOrReport(url: string, what = "Failed to open browser:"): Promise<boolean> {
  try {
    await shell.open(url);
    return true;
  } catch (e) {
    console.error(what, e);
    return false;
  }
}

export function OpenAddressFallback({ url, testId = "open-address" }: { url: string; testId?: string }) {
  const styles = useStyles();
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
    } catch (e) {
      console.error("Failed to copy the address:", e);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), ADDRESS_COPIED_MS);
  };

  return (
    <div className={styles.root} data-testid={testId}>
      <Text size={200} className={styles.hint}>
        {t("openAddress.failed")}
      </Text>
      <div className={styles.row}>
        <span className={styles.address} data-testid={`${testId}-url`}>
          {url}
        </span>
        <Button
          size="small"
          appearance="subtle"
          icon={copied ? <Checkmark16Regular /> : <Copy16Regular />}
          onClick={() => void copy()}
          data-testid={`${testId}-copy`}
        >
          {copied ? t("openAddress.copied") : t("openAddress.copy")}
        </Button>
      </div>
    </div>
  );
}
