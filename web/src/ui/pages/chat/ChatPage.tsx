// The support conversation. The store polls while this page is open; the page
// keeps the unread count at zero by marking read on every new message.
import { Button, Input, makeStyles, mergeClasses, Spinner, Text, tokens } from "@fluentui/react-components";
import { Attach24Regular, Chat48Regular, Dismiss24Regular, Send24Regular } from "@fluentui/react-icons";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import { supportChatStore, type ChatMessage } from "../../../account/supportChatStore";
import { dialog } from "../../../bridge/plugins";
import { siteAddress } from "../../../engine/site";
import { useTranslation } from "../../i18n";
import { useContentDrawn } from "../../app/contentDrawn";

export const CHAT_FILE_FILTER = {
  name: "Files",
  extensions: ["png", "jpg", "jpeg", "gif", "pdf", "txt", "log", "zip"],
};

const useStyles = makeStyles({
  page: { display: "flex", flexDirection: "column", height: "100%", minHeight: 0 },
  list: {
    flex: 1,
    minHeight: 0,
    overflowY: "auto",
    display: "flex",
    flexDirection: "column",
    gap: "6px",
    padding: "12px 0",
  },
  empty: {
    flex: 1,
    display: "flex",
    flexDirection: "column",
    alignItems: "center",
    justifyContent: "center",
    gap: "8px",
    color: tokens.colorNeutralForeground3,
  },
  row: { display: "flex", flexDirection: "column" },
  rowUser: { alignItems: "flex-end" },
  rowOperator: { alignItems: "flex-start" },
  bubble: {
    maxWidth: "80%",
    minWidth: "60px",
    padding: "8px 14px",
    borderRadius: "14px",
    fontSize: "14px",
    lineHeight: 1.45,
    whiteSpace: "pre-wrap",
    overflowWrap: "anywhere",
  },
  bubbleUser: {
    backgroundColor: tokens.colorBrandBackground,
    color: tokens.colorNeutralForegroundOnBrand,
    borderBottomRightRadius: "4px",
  },
  bubbleOperator: {
    backgroundColor: tokens.colorNeutralBackground3,
    color: tokens.colorNeutralForeground1,
    borderBottomLeftRadius: "4px",
  },
  image: {
    display: "block",
    maxWidth: "280px",
    maxHeight: "280px",
    objectFit: "cover",
    borderRadius: "10px",
    marginBottom: "6px",
    cursor: "zoom-in",
  },
  meta: {
    display: "flex",
    alignItems: "center",
    gap: "4px",
    fontSize: "11px",
    color: tokens.colorNeutralForeground4,
    marginTop: "2px",
  },
  error: { color: tokens.colorPaletteRedForeground1, fontSize: "12px" },
  bar: {
    display: "flex",
    alignItems: "center",
    gap: "8px",
    padding: "10px 0",
    borderTop: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  input: { flex: 1 },
  overlay: {
    position: "fixed",
    inset: 0,
    zIndex: 10000,
    backgroundColor: "rgba(0, 0, 0, 0.85)",
    display: "flex",
    alignItems: "center",
    justifyContent: "center",
  },
  overlayImage: { maxWidth: "90vw", maxHeight: "90vh", cursor: "default" },
  overlayClose: { position: "absolute", top: "12px", right: "12px", color: "#fff" },
});

/** The name shown for a picked path: what follows its last slash or backslash. */
export function attachmentName(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  return name || "file";
}

function timeOf(iso: string): string {
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return "";
  return when.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}

function Bubble({ message, onImage }: { message: ChatMessage; onImage: (src: string) => void }) {
  const styles = useStyles();
  const mine = message.sender === "user";
  const image = message.imageUrl ? siteAddress(message.imageUrl) : null;
  return (
    <div
      className={mergeClasses(styles.row, mine ? styles.rowUser : styles.rowOperator)}
      data-testid="chat-message"
      data-sender={message.sender}
      data-pending={message.pending ? "true" : "false"}
    >
      <div className={mergeClasses(styles.bubble, mine ? styles.bubbleUser : styles.bubbleOperator)}>
        {image && <img className={styles.image} src={image} alt="" onClick={() => onImage(image)} />}
        {message.text}
      </div>
      <div className={styles.meta}>
        <span>{timeOf(message.createdAt)}</span>
        {message.pending && <Spinner size="extra-tiny" data-testid="chat-pending" />}
      </div>
    </div>
  );
}

export function ChatPage() {
  const styles = useStyles();
  const { t } = useTranslation();
  useContentDrawn("chat");
  const messages = useStore(supportChatStore, (s) => s.messages);
  const sending = useStore(supportChatStore, (s) => s.sending);
  const error = useStore(supportChatStore, (s) => s.error);
  const [input, setInput] = useState("");
  const [viewing, setViewing] = useState<string | null>(null);
  const listEnd = useRef<HTMLDivElement>(null);
  const seenCount = useRef(messages.length);

  useEffect(() => {
    const chat = supportChatStore.getState();
    chat.startPolling();
    chat.markRead();
    return () => supportChatStore.getState().stopPolling();
  }, []);

  useEffect(() => {
    supportChatStore.getState().markRead();
    if (messages.length > seenCount.current) {
      const timer = setTimeout(() => listEnd.current?.scrollIntoView?.({ behavior: "smooth" }), 50);
      seenCount.current = messages.length;
      return () => clearTimeout(timer);
    }
    seenCount.current = messages.length;
  }, [messages.length]);

  const canSend = input.trim() !== "" && !sending;

  const send = () => {
    if (!canSend) return;
    // Cleared at once: the bubble shows the text while the answer is awaited.
    void supportChatStore.getState().send(input);
    setInput("");
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };

  const attach = async () => {
    let picked: string | string[] | null;
    try {
      picked = await dialog.open({ multiple: false, filters: [CHAT_FILE_FILTER] });
    } catch (e) {
      console.error("File select error:", e);
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return;
    const caption = input.trim();
    setInput("");
    void supportChatStore.getState().sendAttachment(path, attachmentName(path), caption || null);
  };

  return (
    <div className={styles.page} data-testid="page-chat">
      <div className={styles.list} data-testid="chat-list">
        {messages.length === 0 ? (
          <div className={styles.empty}>
            <Chat48Regular />
            <Text>{t("chat.empty")}</Text>
          </div>
        ) : (
          messages.map((m, i) => <Bubble key={m.id ?? `p-${i}`} message={m} onImage={setViewing} />)
        )}
        <div ref={listEnd} />
      </div>
      {error && (
        <div className={styles.error} data-testid="chat-error">
          {error}
        </div>
      )}
      <div className={styles.bar}>
        <Button
          appearance="subtle"
          icon={<Attach24Regular />}
          disabled={sending}
          onClick={() => void attach()}
          aria-label={t("feedback.attachment")}
          data-testid="chat-attach"
        />
        <Input
          className={styles.input}
          value={input}
          placeholder={t("chat.placeholder")}
          disabled={sending}
          onChange={(_, d) => {
            setInput(d.value);
            if (supportChatStore.getState().error) supportChatStore.getState().clearError();
          }}
          onKeyDown={onKeyDown}
          data-testid="chat-input"
        />
        <Button
          appearance="primary"
          icon={sending ? <Spinner size="tiny" /> : <Send24Regular />}
          disabled={!canSend}
          onClick={send}
          aria-label={t("feedback.send")}
          data-testid="chat-send"
        />
      </div>
      {viewing && (
        <div className={styles.overlay} onClick={() => setViewing(null)} data-testid="chat-image-view">
          <img className={styles.overlayImage} src={viewing} alt="" onClick={(e) => e.stopPropagation()} />
          <Button
            className={styles.overlayClose}
            appearance="transparent"
            icon={<Dismiss24Regular />}
            onClick={() => setViewing(null)}
            aria-label="Close"
            data-testid="chat-image-close"
          />
        </div>
      )}
    </div>
  );
}
