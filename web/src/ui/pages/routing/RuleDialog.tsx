// Adding or editing one routing rule. The lists are parsed into the draft on
// every keystroke; each field keeps the text as typed, so a new line or a
// comma being typed is not swallowed before the next entry follows it.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Dropdown,
  Field,
  Input,
  makeStyles,
  Option,
  Textarea,
} from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { useTranslation } from "../../i18n";
import { linesOf, listOf, type RuleDraft } from "./rules";

type ListField = "domains" | "ips" | "geoip" | "geosite" | "apps" | "ports";
type Texts = Record<ListField, string>;

const MULTI_LINE: ListField[] = ["domains", "ips", "apps"];

function textsOf(draft: RuleDraft): Texts {
  const join = (f: ListField) => (draft[f] ?? []).join(MULTI_LINE.includes(f) ? "\n" : ", ");
  return {
    domains: join("domains"),
    ips: join("ips"),
    geoip: join("geoip"),
    geosite: join("geosite"),
    apps: join("apps"),
    ports: join("ports"),
  };
}

const useStyles = makeStyles({
  surface: { maxWidth: "600px" },
  content: { display: "flex", flexDirection: "column", gap: "12px" },
  pair: { display: "flex", gap: "12px", "& > *": { flex: 1 } },
});

export function RuleDialog({
  draft,
  tunMode,
  onChange,
  onSave,
  onClose,
}: {
  draft: RuleDraft | null;
  tunMode: boolean;
  onChange: (draft: RuleDraft) => void;
  onSave: (draft: RuleDraft) => void;
  onClose: () => void;
}) {
  const styles = useStyles();
  const { t } = useTranslation();
  const open = draft !== null;
  const [texts, setTexts] = useState<Texts | null>(null);

  // A new opening starts from the draft's own lists.
  useEffect(() => {
    setTexts(draft ? textsOf(draft) : null);
  }, [open]);

  if (!draft) return null;
  const shown = texts ?? textsOf(draft);

  const setList = (field: ListField, text: string) => {
    setTexts({ ...shown, [field]: text });
    onChange({ ...draft, [field]: MULTI_LINE.includes(field) ? linesOf(text) : listOf(text) });
  };

  const multi = (field: ListField, hint: string, placeholder: string, minHeight: number) => (
    <Field label={t(`routing.${field}`)} hint={hint}>
      <Textarea
        data-testid={`rule-${field}`}
        value={shown[field]}
        placeholder={placeholder}
        textarea={{ style: { minHeight: `${minHeight}px` } }}
        onChange={(_, data) => setList(field, data.value)}
      />
    </Field>
  );
  const single = (field: ListField, hint: string, placeholder: string) => (
    <Field label={t(`routing.${field}`)} hint={hint}>
      <Input
        data-testid={`rule-${field}`}
        value={shown[field]}
        placeholder={placeholder}
        onChange={(_, data) => setList(field, data.value)}
      />
    </Field>
  );

  const action = draft.action || "direct";
  return (
    <Dialog open onOpenChange={(_, data) => !data.open && onClose()}>
      <DialogSurface className={styles.surface} data-testid="rule-dialog">
        <DialogBody>
          <DialogTitle>{draft.id ? t("routing.editRule") : t("routing.addRule")}</DialogTitle>
          <DialogContent className={styles.content}>
            <div className={styles.pair}>
              <Field label={t("routing.ruleName")}>
                <Input
                  data-testid="rule-name-input"
                  value={draft.name}
                  placeholder={t("routing.ruleNamePlaceholder")}
                  onChange={(_, data) => onChange({ ...draft, name: data.value })}
                />
              </Field>
              <Field label={t("routing.action")}>
                <Dropdown
                  data-testid="rule-action-select"
                  value={t(`routing.actions.${action}`)}
                  selectedOptions={[action]}
                  onOptionSelect={(_, data) => data.optionValue && onChange({ ...draft, action: data.optionValue })}
                >
                  {(["proxy", "direct", "block"] as const).map((a) => (
                    <Option key={a} value={a}>
                      {t(`routing.actions.${a}`)}
                    </Option>
                  ))}
                </Dropdown>
              </Field>
            </div>
            {multi("domains", t("routing.domainsHint"), "example.com\n*.example.org\nregexp:.*\\.ru$", 80)}
            {multi("ips", t("routing.ipsHint"), "192.168.0.0/16\n10.0.0.0/8\n8.8.8.8", 76)}
            <div className={styles.pair}>
              {single("geoip", "ru, cn, private", "ru, private")}
              {single("geosite", "google, category-ads", "category-ru, google")}
            </div>
            {tunMode && multi("apps", t("routing.appsHint"), "chrome.exe\nfirefox.exe\ntelegram.exe", 76)}
            {single("ports", "80, 443, 1000-2000", "80, 443, 8080-8090")}
          </DialogContent>
          <DialogActions>
            <Button data-testid="rule-cancel" onClick={onClose}>
              {t("servers.cancel")}
            </Button>
            <Button
              appearance="primary"
              data-testid="rule-save"
              disabled={draft.name === ""}
              onClick={() => draft.name !== "" && onSave(draft)}
            >
              {t("servers.save")}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
