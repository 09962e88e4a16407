// Edits a copy of a server; nothing reaches the store before Save. A change
// to the selected server takes effect at the next connect.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Divider,
  Field,
  Input,
  makeStyles,
  Select,
  Tab,
  TabList,
} from "@fluentui/react-components";
import { useState } from "react";
import type { Server } from "../../../engine/types";
import { useTranslation } from "../../i18n";
import { ContentDrawnMark } from "../../app/contentDrawn";

export const PROTOCOLS = ["vless", "vmess", "trojan", "shadowsocks"];
export const TRANSPORTS = ["tcp", "ws", "grpc", "http", "quic", "xhttp"];
export const SECURITIES = ["none", "tls", "reality"];
export const FLOWS = ["", "xtls-rprx-vision", "xtls-rprx-vision-udp443"];
export const FINGERPRINTS = [
  "",
  "chrome",
  "firefox",
  "safari",
  "ios",
  "android",
  "edge",
  "360",
  "qq",
  "random",
  "randomized",
];

type TabName = "basic" | "auth" | "transport" | "security";

const useStyles = makeStyles({
  surface: { maxWidth: "600px" },
  // One height for every tab, so that the dialog does not jump when the user
  // switches; the longest tab (security with reality) scrolls inside it.
  fields: {
    display: "flex",
    flexDirection: "column",
    gap: "12px",
    paddingTop: "12px",
    paddingRight: "4px",
    height: "340px",
    boxSizing: "border-box",
    overflowY: "auto",
  },
});

/** A number field's text: anything that is not a number counts as 0. */
export const numberOf = (text: string) => {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 0 : n;
};

/** The ALPN field: parts split at commas and trimmed; no parts remove the field. */
export function alpnOf(text: string): string[] | undefined {
  const parts = text
    .split(",")
    .map((p) => p.trim())
    .filter((p) => p !== "");
  return parts.length > 0 ? parts : undefined;
}

/**
 * A copy with `key` set, or cleared when the value is empty. A cleared field
 * stays as an undefined key, so that saving it over the stored record (a
 * merge) removes it there too.
 */
export function withField<K extends keyof Server>(server: Server, key: K, value: Server[K] | undefined | ""): Server {
  return { ...server, [key]: value === "" ? undefined : value };
}

function Choice({
  label,
  value,
  options,
  onChange,
  testId,
}: {
  label: string;
  value: string;
  options: string[];
  onChange: (value: string) => void;
  testId?: string;
}) {
  return (
    <Field label={label}>
      <Select value={value} onChange={(_, d) => onChange(d.value)} data-testid={testId}>
        {options.map((o) => (
          <option key={o} value={o}>
            {o === "" ? "none" : o.toUpperCase()}
          </option>
        ))}
      </Select>
    </Field>
  );
}

export function EditServerDialog({
  server,
  onClose,
  onSave,
}: {
  server: Server | null;
  onClose: () => void;
  onSave: (server: Server) => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const [draft, setDraft] = useState<Server | null>(server);
  const [tab, setTab] = useState<TabName>("basic");
  // The typed text stays as typed (a trailing comma included) while the draft gets its parts.
  const [alpnText, setAlpnText] = useState((server?.alpn ?? []).join(", "));
  // A newly opened server starts from its own copy on the first tab.
  const [openedFor, setOpenedFor] = useState<Server | null>(server);
  if (server !== openedFor) {
    setOpenedFor(server);
    setDraft(server);
    setTab("basic");
    setAlpnText((server?.alpn ?? []).join(", "));
  }
  if (!draft) return null;

  const set = <K extends keyof Server>(key: K, value: Server[K] | undefined | "") =>
    setDraft(withField(draft, key, value));
  const text = (key: keyof Server, label: string, placeholder?: string, type?: "password") => (
    <Field label={label}>
      <Input
        type={type}
        value={String(draft[key] ?? "")}
        placeholder={placeholder}
        onChange={(_, d) => set(key, d.value as never)}
        data-testid={`edit-${String(key)}`}
      />
    </Field>
  );

  const p = draft.protocol;
  const tls = draft.security === "tls" || draft.security === "reality";

  return (
    <Dialog open={server !== null} onOpenChange={(_, d) => !d.open && onClose()}>
      <DialogSurface className={styles.surface} data-testid="edit-dialog">
        <ContentDrawnMark name="edit-server" />
        <DialogBody>
          <DialogTitle>{t("servers.editServer")}</DialogTitle>
          <DialogContent>
            <TabList selectedValue={tab} onTabSelect={(_, d) => setTab(d.value as TabName)}>
              <Tab value="basic" data-testid="edit-tab-basic">
                {t("servers.address")}
              </Tab>
              <Tab value="auth" data-testid="edit-tab-auth">
                {t("servers.authentication")}
              </Tab>
              <Tab value="transport" data-testid="edit-tab-transport">
                {t("servers.transport")}
              </Tab>
              <Tab value="security" data-testid="edit-tab-security">
                {t("servers.security")}
              </Tab>
            </TabList>
            <div className={styles.fields}>
              {tab === "basic" && (
                <>
                  <Field label={t("servers.serverName")}>
                    <Input
                      value={draft.name}
                      placeholder={t("servers.serverNamePlaceholder")}
                      onChange={(_, d) => setDraft({ ...draft, name: d.value })}
                      data-testid="edit-name"
                    />
                  </Field>
                  <Choice
                    label={t("servers.protocol")}
                    value={p}
                    options={PROTOCOLS}
                    onChange={(v) => setDraft({ ...draft, protocol: v })}
                  />
                  <Field label={t("servers.address")}>
                    <Input
                      value={draft.address}
                      onChange={(_, d) => setDraft({ ...draft, address: d.value })}
                      data-testid="edit-address"
                    />
                  </Field>
                  <Field label={t("servers.port")}>
                    <Input
                      type="number"
                      value={String(draft.port)}
                      onChange={(_, d) => setDraft({ ...draft, port: numberOf(d.value) })}
                      data-testid="edit-port"
                    />
                  </Field>
                </>
              )}
              {tab === "auth" && (
                <>
                  {(p === "vless" || p === "vmess") && text("uuid", t("servers.uuid"))}
                  {p === "vmess" && (
                    <Field label={t("servers.alterId")}>
                      <Input
                        type="number"
                        value={String(draft.alterId ?? 0)}
                        onChange={(_, d) => setDraft({ ...draft, alterId: numberOf(d.value) })}
                      />
                    </Field>
                  )}
                  {p === "vless" && (
                    <Choice
                      label={t("servers.flow")}
                      value={draft.flow ?? ""}
                      options={FLOWS}
                      onChange={(v) => set("flow", v)}
                    />
                  )}
                  {(p === "trojan" || p === "shadowsocks") &&
                    text("password", t("servers.password"), undefined, "password")}
                  {p === "shadowsocks" && text("method", t("servers.method"), "aes-256-gcm, chacha20-ietf-poly1305...")}
                </>
              )}
              {tab === "transport" && (
                <>
                  <Choice
                    label={t("servers.transportType")}
                    value={draft.transport}
                    options={TRANSPORTS}
                    onChange={(v) => setDraft({ ...draft, transport: v })}
                  />
                  {(draft.transport === "ws" || draft.transport === "http" || draft.transport === "xhttp") && (
                    <>
                      {text("wsPath", t("servers.wsPath"), "/")}
                      {text("wsHost", t("servers.wsHost"))}
                    </>
                  )}
                  {draft.transport === "grpc" && text("grpcServiceName", t("servers.grpcServiceName"))}
                </>
              )}
              {tab === "security" && (
                <>
                  <Choice
                    label={t("servers.securityType")}
                    value={draft.security}
                    options={SECURITIES}
                    onChange={(v) => setDraft({ ...draft, security: v })}
                  />
                  {tls && (
                    <>
                      {text("sni", t("servers.sni"))}
                      <Choice
                        label={t("servers.fingerprint")}
                        value={draft.fingerprint ?? ""}
                        options={FINGERPRINTS}
                        onChange={(v) => set("fingerprint", v)}
                      />
                      <Field label={t("servers.alpn")}>
                        <Input
                          value={alpnText}
                          placeholder="h2, http/1.1"
                          onChange={(_, d) => {
                            setAlpnText(d.value);
                            set("alpn", alpnOf(d.value));
                          }}
                        />
                      </Field>
                    </>
                  )}
                  {draft.security === "reality" && (
                    <>
                      <Divider>{t("servers.reality")}</Divider>
                      {text("publicKey", t("servers.publicKey"))}
                      {text("shortId", t("servers.shortId"))}
                      {text("spiderX", t("servers.spiderX"))}
                    </>
                  )}
                </>
              )}
            </div>
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={onClose} data-testid="edit-cancel">
              {t("servers.cancel")}
            </Button>
            <Button appearance="primary" onClick={() => onSave(draft)} data-testid="edit-save">
              {t("servers.save")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
