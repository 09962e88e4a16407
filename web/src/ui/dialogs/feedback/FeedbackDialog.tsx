// Stands in until the feedback dialog is built: only its trigger.
import { Button } from "@fluentui/react-components";
import { PersonFeedback24Regular } from "@fluentui/react-icons";
import { useTranslation } from "../../i18n";

export function FeedbackDialog() {
  const { t } = useTranslation();
  return (
    <Button
      appearance="subtle"
      icon={<PersonFeedback24Regular />}
      data-testid="feedback-trigger"
      style={{ justifyContent: "flex-start", whiteSpace: "nowrap" }}
    >
      {t("feedback.title")}
    </Button>
  );
}
