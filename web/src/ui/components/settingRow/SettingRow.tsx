// One row of a settings form: what it is on the left, its control on the right.
import { makeStyles, Text, tokens } from "@fluentui/react-components";
import type { ReactNode } from "react";

const useStyles = makeStyles({
  row: { display: "flex", alignItems: "center", justifyContent: "space-between", gap: "16px", padding: "10px 0" },
  text: { display: "flex", flexDirection: "column", minWidth: 0 },
  description: { color: tokens.colorNeutralForeground3 },
  control: { flexShrink: 0 },
});

export function SettingRow({
  title,
  description,
  children,
  testId,
}: {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  testId?: string;
}) {
  const styles = useStyles();
  return (
    <div className={styles.row} data-testid={testId}>
      <div className={styles.text}>
        <Text weight="semibold">{title}</Text>
        {description !== undefined && (
          <Text size={200} className={styles.description}>
            {description}
          </Text>
        )}
      </div>
      {children !== undefined && <div className={styles.control}>{children}</div>}
    </div>
  );
}

/** A titled block of rows. */
export function Section({ title, action, children }: { title: ReactNode; action?: ReactNode; children: ReactNode }) {
  return (
    <section style={{ display: "flex", flexDirection: "column" }}>
      <div style={{ display: "flex", alignItems: "center", justifyContent: "space-between", marginBottom: "8px" }}>
        <Text size={400} weight="semibold">
          {title}
        </Text>
        {action}
      </div>
      {children}
    </section>
  );
}
