// The editor of the routing model. Every change is stored at once; it
// reaches the cores only with the next connect, so a change made while
// connected offers a reconnect.
import {
  Badge,
  Button,
  Card,
  Divider,
  Dropdown,
  Input,
  makeStyles,
  mergeClasses,
  MessageBar,
  MessageBarActions,
  MessageBarBody,
  MessageBarTitle,
  Option,
  Switch,
  Text,
  tokens,
  Tooltip,
} from "@fluentui/react-components";
import {
  Add20Regular,
  ArrowDown16Regular,
  ArrowUp16Regular,
  CheckmarkCircle16Filled,
  Checkmark12Filled,
  Delete16Regular,
  Dismiss12Regular,
  Edit16Regular,
  Globe24Regular,
  Home24Regular,
  Options24Regular,
  Warning20Regular,
} from "@fluentui/react-icons";
import { useCallback, useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { connectionStore } from "../../../engine/connection/connectionStore";
import { routingStore, type RoutingMode, type RoutingRule } from "../../../engine/stores/routingStore";
import { settingsStore } from "../../../engine/stores/settingsStore";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { Section, SettingRow } from "../../components/settingRow/SettingRow";
import { newRuleDraft, ruleSummary, type RuleDraft } from "./rules";
import { RuleDialog } from "./RuleDialog";
import { RunningAppsPicker } from "./RunningAppsPicker";

const MODES: { mode: RoutingMode; icon: ReactNode }[] = [
  { mode: "global", icon: <Globe24Regular /> },
  { mode: "bypass-lan", icon: <Home24Regular /> },
  { mode: "custom", icon: <Options24Regular /> },
];

const ACTION_COLOR: Record<string, "brand" | "success" | "danger"> = {
  proxy: "brand",
  direct: "success",
  block: "danger",
};

// Example resolvers shown in the DNS row.
const DOH_EXAMPLE = "https://cloudflare-dns.com/dns-query";
const DIRECT_EXAMPLE = "1.1.1.1";

const useStyles = makeStyles({
  root: {
    display: "flex",
    flexDirection: "column",
    gap: "24px",
    padding: "24px",
    maxWidth: "800px",
    margin: "0 auto",
  },
  modes: { display: "grid", gridTemplateColumns: "repeat(auto-fill, minmax(150px, 1fr))", gap: "12px" },
  modeCard: { position: "relative", cursor: "pointer", border: `2px solid transparent`, gap: "4px" },
  modeSelected: {
    border: `2px solid ${tokens.colorBrandStroke1}`,
    backgroundColor: tokens.colorBrandBackground2,
  },
  check: {
    position: "absolute",
    top: "8px",
    right: "8px",
    width: "18px",
    height: "18px",
    borderRadius: "50%",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
    backgroundColor: tokens.colorBrandBackground,
    color: tokens.colorNeutralForegroundOnBrand,
  },
  muted: { color: tokens.colorNeutralForeground3 },
  warnCard: {
    display: "flex",
    alignItems: "center",
    gap: "8px",
    padding: "12px",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorPaletteYellowBackground1,
    color: tokens.colorPaletteYellowForeground2,
    border: `1px solid ${tokens.colorPaletteYellowBorder1}`,
  },
  chips: { display: "flex", flexWrap: "wrap", gap: "6px", margin: "8px 0" },
  chip: {
    display: "inline-flex",
    alignItems: "center",
    gap: "4px",
    padding: "2px 4px 2px 10px",
    borderRadius: tokens.borderRadiusCircular,
    backgroundColor: tokens.colorNeutralBackground3,
  },
  chipDelete: { minWidth: "20px", width: "20px", height: "20px", borderRadius: "50%", padding: 0 },
  manual: { display: "flex", gap: "8px", alignItems: "center", flexWrap: "wrap", marginTop: "8px" },
  count: { display: "flex", alignItems: "center", gap: "6px", marginTop: "8px", color: tokens.colorPaletteGreenForeground1 },
  rules: { display: "flex", flexDirection: "column", gap: "8px" },
  rule: { display: "flex", flexDirection: "row", alignItems: "center", gap: "12px", padding: "10px 12px" },
  ruleText: { display: "flex", flexDirection: "column", flex: 1, minWidth: 0 },
  ruleHead: { display: "flex", alignItems: "center", gap: "8px" },
  summary: {
    color: tokens.colorNeutralForeground3,
    whiteSpace: "nowrap",
    overflow: "hidden",
    textOverflow: "ellipsis",
  },
  ruleButtons: { display: "flex", gap: "2px" },
});

export function RoutingPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("routing");
  const routing = routingStore();
  const tunMode = settingsStore((s) => s.tunMode);
  const status = connectionStore((s) => s.status);
  const connect = connectionStore((s) => s.connect);
  const disconnect = connectionStore((s) => s.disconnect);

  const [needsReconnect, setNeedsReconnect] = useState(false);
  const firstRender = useRef(true);
  const [draft, setDraft] = useState<RuleDraft | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [manualApp, setManualApp] = useState("");

  const connected = status === "connected";
  // Changes made while disconnected never ask for a reconnect, and a
  // disconnect (the banner's own too) takes the question back.
  useEffect(() => {
    if (!connected) setNeedsReconnect(false);
    firstRender.current = false;
  }, [connected]);

  const markChanged = useCallback(() => {
    if (!firstRender.current && connectionStore.getState().status === "connected") setNeedsReconnect(true);
  }, []);

  const reconnect = async () => {
    await disconnect();
    setTimeout(() => {
      void connect();
      setNeedsReconnect(false);
    }, 500);
  };

  const addManualApp = () => {
    const name = manualApp.trim();
    setManualApp("");
    if (!name || routing.excludedApps.includes(name)) return;
    routing.setExcludedApps([...routing.excludedApps, name]);
    markChanged();
  };

  const saveDraft = (d: RuleDraft) => {
    const { id, ...rule } = d;
    if (id) routing.updateRule(id, rule);
    else routing.addRule(rule);
    setDraft(null);
    markChanged();
  };

  const switchRow = (key: string, checked: boolean, set: (on: boolean) => void, testId: string) => (
    <SettingRow title={t(`routing.${key}`)} description={t(`routing.${key}Desc`)} testId={testId}>
      <Switch
        checked={checked}
        data-testid={`${testId}-switch`}
        onChange={(_, data) => {
          set(data.checked);
          markChanged();
        }}
      />
    </SettingRow>
  );

  const dnsMode = routing.dnsMode;
  const dnsNeedsServer = dnsMode === "direct" || dnsMode === "doh";

  return (
    <div className={styles.root} data-onboarding="routing-content" data-testid="page-routing">
      {needsReconnect && connected && (
        <MessageBar intent="warning" data-testid="reconnect-banner">
          <MessageBarBody>
            <MessageBarTitle>{t("routing.reconnectRequired")}</MessageBarTitle>
            {t("routing.reconnectRequiredDesc")}
          </MessageBarBody>
          <MessageBarActions>
            <Button size="small" appearance="primary" data-testid="reconnect" onClick={() => void reconnect()}>
              {t("routing.reconnect")}
            </Button>
          </MessageBarActions>
        </MessageBar>
      )}

      <Text as="h1" size={600} weight="semibold">
        {t("routing.title")}
      </Text>

      <Section title={t("routing.mode")}>
        <div className={styles.modes}>
          {MODES.map(({ mode, icon }) => {
            const selected = routing.mode === mode;
            return (
              <Card
                key={mode}
                className={mergeClasses(styles.modeCard, selected && styles.modeSelected)}
                data-testid={`mode-${mode}`}
                data-selected={selected}
                onClick={() => {
                  routing.applyPreset(mode);
                  markChanged();
                }}
              >
                {selected && (
                  <span className={styles.check}>
                    <Checkmark12Filled />
                  </span>
                )}
                {icon}
                <Text weight="semibold">{t(`routing.modes.${mode}`)}</Text>
                <Text size={200} className={styles.muted}>
                  {t(`routing.modesDesc.${mode}`)}
                </Text>
              </Card>
            );
          })}
        </div>
      </Section>
      <Divider />

      <Section title={t("routing.bypassOptions")}>
        {switchRow("bypassRu", routing.bypassRu, routing.setBypassRu, "bypass-ru")}
        <Divider />
        {switchRow("bypassCn", routing.bypassCn, routing.setBypassCn, "bypass-cn")}
        <Divider />
        {switchRow("gamingMode", routing.gamingMode, routing.setGamingMode, "gaming-mode")}
      </Section>
      <Divider />

      <Section title={t("routing.quickSettings")}>
        {switchRow("blockAds", routing.blockAds, routing.setBlockAds, "block-ads")}
        <Divider />
        {switchRow("blockTrackers", routing.blockTrackers, routing.setBlockTrackers, "block-trackers")}
      </Section>
      <Divider />

      <Section title={t("routing.dnsSettings")}>
        <SettingRow title={t("routing.dnsMode")} description={t("routing.dnsModeDesc")}>
          <Dropdown
            data-testid="dns-mode"
            value={t(`routing.dnsModes.${dnsMode}`)}
            selectedOptions={[dnsMode]}
            onOptionSelect={(_, data) => {
              if (!data.optionValue) return;
              routing.setDnsMode(data.optionValue);
              markChanged();
            }}
          >
            {(["proxy", "direct", "doh"] as const).map((m) => (
              <Option key={m} value={m}>
                {t(`routing.dnsModes.${m}`)}
              </Option>
            ))}
          </Dropdown>
        </SettingRow>
        {dnsNeedsServer && (
          <SettingRow title={t("routing.customDns")} description={dnsMode === "doh" ? DOH_EXAMPLE : DIRECT_EXAMPLE}>
            <Input
              style={{ width: "250px" }}
              data-testid="custom-dns"
              value={routing.customDns ?? ""}
              placeholder={dnsMode === "doh" ? "https://..." : DIRECT_EXAMPLE}
              onChange={(_, data) => {
                routing.setCustomDns(data.value);
                markChanged();
              }}
            />
          </SettingRow>
        )}
      </Section>
      <Divider />

      <Section title={t("routing.excludedApps")}>
        {!tunMode ? (
          <div className={styles.warnCard} data-testid="enable-tun-for-apps">
            <Warning20Regular />
            <Text>{t("routing.enableTunForApps")}</Text>
          </div>
        ) : (
          <div data-testid="excluded-apps">
            <Text size={200} className={styles.muted}>
              {t("routing.excludedAppsDesc")}
            </Text>
            {routing.excludedApps.length > 0 && (
              <div className={styles.chips}>
                {routing.excludedApps.map((name, i) => (
                  <span key={`${name}-${i}`} className={styles.chip} data-testid="excluded-app">
                    <Text size={200}>{name}</Text>
                    <Button
                      appearance="subtle"
                      size="small"
                      className={styles.chipDelete}
                      icon={<Dismiss12Regular />}
                      aria-label={t("routing.delete")}
                      onClick={() => {
                        routing.setExcludedApps(routing.excludedApps.filter((a) => a !== name));
                        markChanged();
                      }}
                    />
                  </span>
                ))}
              </div>
            )}
            <div className={styles.manual}>
              <Input
                data-testid="manual-app"
                value={manualApp}
                placeholder={t("routing.manualAppPlaceholder")}
                onChange={(_, data) => setManualApp(data.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") addManualApp();
                }}
              />
              <Button data-testid="add-app" disabled={manualApp.trim() === ""} onClick={addManualApp}>
                {t("routing.addApp")}
              </Button>
              <Button appearance="primary" data-testid="select-running" onClick={() => setPickerOpen(true)}>
                {t("routing.selectFromRunning")}
              </Button>
            </div>
            {routing.excludedApps.length > 0 && (
              <div className={styles.count}>
                <CheckmarkCircle16Filled />
                <Text size={200}>{t("routing.appsExcludedCount", { count: routing.excludedApps.length })}</Text>
              </div>
            )}
          </div>
        )}
      </Section>
      <Divider />

      <Section
        title={t("routing.customRules")}
        action={
          <Button icon={<Add20Regular />} data-testid="add-rule" onClick={() => setDraft(newRuleDraft())}>
            {t("routing.addRule")}
          </Button>
        }
      >
        {!tunMode && (
          <div className={styles.warnCard} style={{ marginBottom: "8px" }} data-testid="split-tunneling-hint">
            <Warning20Regular />
            <Text size={200}>{t("routing.splitTunnelingHint")}</Text>
          </div>
        )}
        {routing.rules.length === 0 ? (
          <Text className={styles.muted} data-testid="no-rules">
            {t("routing.noRules")}
          </Text>
        ) : (
          <div className={styles.rules}>
            {routing.rules.map((rule, index) => (
              <RuleCard
                key={rule.id}
                rule={rule}
                first={index === 0}
                last={index === routing.rules.length - 1}
                onToggle={() => {
                  routing.toggleRule(rule.id);
                  markChanged();
                }}
                onMove={(by) => {
                  routing.reorderRules(index, index + by);
                  markChanged();
                }}
                onEdit={() => setDraft(structuredClone(rule))}
                onDelete={() => {
                  routing.deleteRule(rule.id);
                  markChanged();
                }}
              />
            ))}
          </div>
        )}
      </Section>

      <RuleDialog draft={draft} tunMode={tunMode} onChange={setDraft} onSave={saveDraft} onClose={() => setDraft(null)} />
      <RunningAppsPicker
        open={pickerOpen}
        excluded={routing.excludedApps}
        onClose={() => setPickerOpen(false)}
        onApply={(names) => {
          routing.setExcludedApps(names);
          markChanged();
          setPickerOpen(false);
        }}
      />
    </div>
  );
}

function RuleCard({
  rule,
  first,
  last,
  onToggle,
  onMove,
  onEdit,
  onDelete,
}: {
  rule: RoutingRule;
  first: boolean;
  last: boolean;
  onToggle: () => void;
  onMove: (by: -1 | 1) => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const summary = ruleSummary(rule);
  const small = (label: string, icon: ReactElement, onClick: () => void, disabled: boolean, testId: string) => (
    <Tooltip content={label} relationship="label">
      <Button appearance="subtle" size="small" icon={icon} disabled={disabled} onClick={onClick} data-testid={testId} />
    </Tooltip>
  );
  return (
    <Card className={styles.rule} data-testid="rule" data-rule-id={rule.id}>
      <Switch checked={rule.enabled} onChange={onToggle} data-testid="rule-enabled" />
      <div className={styles.ruleText}>
        <div className={styles.ruleHead}>
          <Badge appearance="filled" color={ACTION_COLOR[rule.action] ?? "informative"} data-testid="rule-action">
            {t(`routing.actions.${rule.action}`)}
          </Badge>
          <Text weight="semibold" data-testid="rule-name">
            {rule.name}
          </Text>
        </div>
        <Text size={200} className={styles.summary} data-testid="rule-summary">
          {summary ?? t("routing.noConditions")}
        </Text>
      </div>
      <div className={styles.ruleButtons}>
        {small(t("routing.moveUp"), <ArrowUp16Regular />, () => onMove(-1), first, "rule-up")}
        {small(t("routing.moveDown"), <ArrowDown16Regular />, () => onMove(1), last, "rule-down")}
        {small(t("routing.edit"), <Edit16Regular />, onEdit, false, "rule-edit")}
        {small(t("routing.delete"), <Delete16Regular />, onDelete, false, "rule-delete")}
      </div>
    </Card>
  );
}
