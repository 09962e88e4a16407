// The form over the settings store. Every control writes at once; the
// connection settings take effect with the next connect.
import {
  Button,
  Divider,
  Dropdown,
  Input,
  makeStyles,
  Option,
  Switch,
  Text,
  tokens,
} from "@fluentui/react-components";
import { ArrowReset20Regular, Lightbulb20Regular } from "@fluentui/react-icons";
import { useEffect, useState } from "react";
import { app } from "../../../bridge/plugins";
import { settingsStore, type AppSettings } from "../../../engine/stores/settingsStore";
import { getAutostart, getAutostartAccount, setAutostart, type AutostartAccount } from "../../../engine/system";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";
import { Section, SettingRow } from "../../components/settingRow/SettingRow";
import { portFromInput } from "./port";

const LOG_LEVELS = ["debug", "info", "warning", "error", "none"] as const;
const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

const useStyles = makeStyles({
  root: { display: "flex", flexDirection: "column", gap: "24px", maxWidth: "600px", margin: "0 auto" },
  buttons: { display: "flex", gap: "12px" },
  version: { textAlign: "center", color: tokens.colorNeutralForeground3 },
  accountNote: { color: tokens.colorPaletteMarigoldForeground1, marginTop: "-8px" },
});

export function SettingsPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("settings");
  const s = settingsStore();
  const update = s.updateSettings;
  const [version, setVersion] = useState<string | null>(null);
  const [otherAccount, setOtherAccount] = useState<AutostartAccount | null>(null);

  useEffect(() => {
    let current = true;
    app
      .version()
      .then((v) => current && setVersion(v))
      .catch((e: unknown) => console.error("Failed to get the version:", e));
    // The same reconciliation as at start: the entry follows the setting.
    const wanted = settingsStore.getState().autoStart;
    getAutostart()
      .then((enabled) => {
        if (enabled !== wanted) return setAutostart(wanted);
      })
      .catch((e: unknown) => console.error("Failed to reconcile autostart:", e));
    getAutostartAccount()
      .then((account) => current && setOtherAccount(account ?? null))
      .catch((e: unknown) => console.error("Failed to read the account autostart runs for:", e));
    return () => {
      current = false;
    };
  }, []);

  const toggleAutoStart = async (enabled: boolean) => {
    try {
      await setAutostart(enabled);
      update({ autoStart: enabled });
    } catch (e) {
      console.error("Failed to set autostart:", e);
    }
  };

  const port = (key: "socksPort" | "httpPort", fallback: number) => (
    <Input
      type="number"
      style={{ width: "120px" }}
      data-testid={`settings-${key}`}
      value={String(s[key])}
      onChange={(_, data) => update({ [key]: portFromInput(data.value, fallback) })}
    />
  );

  const toggle = (key: keyof AppSettings, disabled = false) => (
    <Switch
      checked={Boolean(s[key])}
      disabled={disabled}
      data-testid={`settings-${key}`}
      onChange={(_, data) => update({ [key]: data.checked })}
    />
  );

  const themeLabel: Record<string, string> = {
    light: t("settings.themeLight"),
    dark: t("settings.themeDark"),
    system: t("settings.themeSystem"),
  };
  const languageLabel: Record<string, string> = {
    system: t("settings.languageSystem"),
    en: "English",
    ru: "Русский",
  };

  return (
    <div className={styles.root} data-onboarding="settings-content" data-testid="page-settings">
      <Section title={t("settings.proxyPorts")}>
        <SettingRow title={t("settings.socksPort")} description={t("settings.socksPortDesc")}>
          {port("socksPort", 10808)}
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.httpPort")} description={t("settings.httpPortDesc")}>
          {port("httpPort", 10809)}
        </SettingRow>
      </Section>

      <Section title={t("settings.connection")}>
        <SettingRow title={t("settings.tunMode")} description={t("settings.tunModeDesc")}>
          {toggle("tunMode")}
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.systemProxy")} description={t("settings.systemProxyDesc")}>
          {toggle("systemProxy", s.tunMode)}
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.killSwitch")} description={t("settings.killSwitchDesc")}>
          {toggle("killSwitch")}
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.autoConnect")} description={t("settings.autoConnectDesc")}>
          {toggle("autoConnect")}
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.autoStart")} description={t("settings.autoStartDesc")}>
          <Switch
            checked={s.autoStart}
            data-testid="settings-autoStart"
            onChange={(_, data) => void toggleAutoStart(data.checked)}
          />
        </SettingRow>
        {otherAccount && (
          <Text size={200} className={styles.accountNote} data-testid="settings-autoStart-account">
            {t("settings.autoStartOtherAccount", { signedIn: otherAccount.signedIn, runsAs: otherAccount.runsAs })}
          </Text>
        )}
        <Divider />
        <SettingRow
          title={t("settings.autoUpdateSubscriptions")}
          description={t("settings.autoUpdateSubscriptionsDesc")}
        >
          {toggle("autoUpdateSubscriptions")}
        </SettingRow>
      </Section>

      <Section title={t("settings.appearance")}>
        <SettingRow title={t("settings.theme")} description={t("settings.themeDesc")}>
          <Dropdown
            data-testid="settings-theme"
            value={themeLabel[s.theme] ?? s.theme}
            selectedOptions={[s.theme]}
            onOptionSelect={(_, data) => update({ theme: (data.optionValue || "dark") as AppSettings["theme"] })}
          >
            <Option value="light">{themeLabel.light}</Option>
            <Option value="dark">{themeLabel.dark}</Option>
            <Option value="system">{themeLabel.system}</Option>
          </Dropdown>
        </SettingRow>
        <Divider />
        <SettingRow title={t("settings.language")} description={t("settings.languageDesc")}>
          <Dropdown
            data-testid="settings-language"
            value={languageLabel[s.language] ?? s.language}
            selectedOptions={[s.language]}
            onOptionSelect={(_, data) =>
              update({ language: (data.optionValue || "system") as AppSettings["language"] })
            }
          >
            <Option value="system">{languageLabel.system}</Option>
            <Option value="en">English</Option>
            <Option value="ru">Русский</Option>
          </Dropdown>
        </SettingRow>
      </Section>

      <Section title={t("settings.advanced")}>
        <SettingRow title={t("settings.logLevel")} description={t("settings.logLevelDesc")}>
          <Dropdown
            data-testid="settings-logLevel"
            value={capitalised(s.logLevel)}
            selectedOptions={[s.logLevel]}
            onOptionSelect={(_, data) =>
              update({ logLevel: (data.optionValue || "warning") as AppSettings["logLevel"] })
            }
          >
            {LOG_LEVELS.map((l) => (
              <Option key={l} value={l}>
                {capitalised(l)}
              </Option>
            ))}
          </Dropdown>
        </SettingRow>
      </Section>

      <div className={styles.buttons}>
        <Button
          icon={<Lightbulb20Regular />}
          data-testid="settings-show-onboarding"
          onClick={() => update({ onboardingCompleted: false })}
        >
          {t("settings.showOnboarding")}
        </Button>
        <Button icon={<ArrowReset20Regular />} data-testid="settings-reset" onClick={() => s.resetSettings()}>
          {t("settings.resetToDefaults")}
        </Button>
      </div>

      {version !== null && (
        <Text size={200} className={styles.version} data-testid="settings-version">
          Nimbolane v{version}
        </Text>
      )}
    </div>
  );
}
