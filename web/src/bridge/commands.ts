// Every command the front end may call, with its arguments and its answer.
// The back end's dispatcher holds the same rows (names, argument keys in
// reading order, kinds); a test compares the two, so a command renamed or
// added on one side only fails there. Plug-in commands are the shell's own and
// never reach the dispatcher.

/** How the back end reads an argument; the optional kinds also take null or no key. */
export type ArgKind = "text" | "optText" | "bool" | "optBool" | "u16" | "optU32" | "i64";

/** What a command answers when it succeeds. */
export type AnswerKind = "none" | "boolean" | "text" | "texts" | "count" | "booleanPair" | "countPair" | "json";

/** "sync" runs on the back end's event loop, "task" on its worker threads, "plugin" in the shell. */
export type CommandMode = "sync" | "task" | "plugin";

interface Row {
  mode: CommandMode;
  args: Readonly<Record<string, ArgKind | "json">>;
  answer: AnswerKind;
}

const none = {} as const;

export const COMMANDS = {
  start_core: {
    mode: "task",
    args: { tunMode: "bool", socksPort: "u16", tunInterfaceName: "optText" },
    answer: "none",
  },
  stop_core: { mode: "task", args: none, answer: "none" },
  get_core_status: { mode: "sync", args: none, answer: "boolean" },
  check_connection_health: {
    mode: "sync",
    args: { tunMode: "bool", tunInterfaceName: "optText", socksPort: "u16" },
    answer: "text",
  },
  check_running_state: { mode: "sync", args: { socksPort: "u16" }, answer: "booleanPair" },
  get_running_processes: { mode: "sync", args: none, answer: "texts" },
  check_vpn_resources: { mode: "task", args: { httpPort: "u16" }, answer: "texts" },
  probe_tunnel: { mode: "task", args: { httpPort: "u16", tunMode: "bool" }, answer: "text" },
  read_core_log: { mode: "task", args: { core: "text" }, answer: "text" },
  enable_system_proxy: { mode: "sync", args: { port: "u16" }, answer: "none" },
  disable_system_proxy: { mode: "sync", args: none, answer: "none" },
  enable_kill_switch: { mode: "task", args: none, answer: "none" },
  disable_kill_switch: { mode: "task", args: none, answer: "none" },
  get_kill_switch_status: { mode: "task", args: none, answer: "boolean" },
  sync_kill_switch_on_startup: { mode: "task", args: none, answer: "none" },
  write_config: { mode: "task", args: { config: "text", coreType: "optText" }, answer: "none" },
  fetch_subscription: { mode: "task", args: { url: "text" }, answer: "text" },
  ping_server: { mode: "task", args: { address: "text", port: "u16" }, answer: "count" },
  get_xray_stats: { mode: "task", args: { apiPort: "u16" }, answer: "countPair" },
  get_device_id: { mode: "sync", args: none, answer: "text" },
  get_autostart: { mode: "sync", args: none, answer: "boolean" },
  get_autostart_account: { mode: "sync", args: none, answer: "json" },
  set_autostart: { mode: "sync", args: { enabled: "bool" }, answer: "none" },
  check_admin_privileges: { mode: "sync", args: none, answer: "boolean" },
  request_admin_restart: { mode: "sync", args: none, answer: "boolean" },
  update_tray: {
    mode: "sync",
    args: { isConnected: "bool", serverName: "optText", uploadSpeed: "optText", downloadSpeed: "optText" },
    answer: "none",
  },
  notifications_stream_start: { mode: "sync", args: { token: "text" }, answer: "none" },
  notifications_stream_stop: { mode: "sync", args: none, answer: "none" },
  api_login: { mode: "task", args: { email: "text", password: "text" }, answer: "text" },
  api_register: { mode: "task", args: { email: "text", password: "text", referralCode: "optText" }, answer: "text" },
  api_verify: { mode: "task", args: { email: "text", code: "text" }, answer: "text" },
  api_resend_code: { mode: "task", args: { email: "text" }, answer: "text" },
  api_get_me: { mode: "task", args: { token: "text" }, answer: "text" },
  api_get_subscription: { mode: "task", args: { token: "text" }, answer: "text" },
  api_activate_trial: { mode: "task", args: { token: "text" }, answer: "text" },
  api_get_magic_link: { mode: "task", args: { token: "text" }, answer: "text" },
  api_telegram_init: { mode: "task", args: none, answer: "text" },
  api_telegram_check: { mode: "task", args: { token: "text" }, answer: "text" },
  api_telegram_link_code: { mode: "task", args: { token: "text" }, answer: "text" },
  api_telegram_disconnect: { mode: "task", args: { token: "text" }, answer: "text" },
  api_telegram_status: { mode: "task", args: { token: "text" }, answer: "text" },
  api_app_auth_init: { mode: "task", args: { deviceInfo: "optText" }, answer: "text" },
  api_app_auth_status: { mode: "task", args: { sessionId: "text" }, answer: "text" },
  api_register_fcm_token: { mode: "task", args: { token: "text", fcmToken: "text" }, answer: "text" },
  api_notifications_latest: { mode: "task", args: { token: "text" }, answer: "text" },
  api_get_plans: { mode: "task", args: none, answer: "text" },
  api_validate_promo: {
    mode: "task",
    args: { token: "text", code: "text", plan: "text", months: "optU32", days: "optU32" },
    answer: "text",
  },
  api_create_payment: {
    mode: "task",
    args: {
      token: "text",
      plan: "text",
      months: "optU32",
      days: "optU32",
      promoCode: "optText",
      recurrent: "optBool",
    },
    answer: "text",
  },
  api_auto_renew_status: { mode: "task", args: { token: "text" }, answer: "text" },
  api_auto_renew_set: { mode: "task", args: { token: "text", enable: "bool", months: "optU32" }, answer: "text" },
  api_unlink_card: { mode: "task", args: { token: "text" }, answer: "text" },
  api_send_feedback: {
    mode: "task",
    args: { message: "text", subject: "optText", email: "optText", filePath: "optText", token: "optText" },
    answer: "text",
  },
  api_support_send_message: {
    mode: "task",
    args: { token: "optText", sessionId: "text", text: "text" },
    answer: "text",
  },
  api_support_poll: { mode: "task", args: { token: "optText", sessionId: "text", after: "i64" }, answer: "text" },
  api_support_send_attachment: {
    mode: "task",
    args: { token: "optText", sessionId: "text", filePath: "text", caption: "optText" },
    answer: "text",
  },

  "plugin:app|version": { mode: "plugin", args: none, answer: "text" },
  "plugin:window|is_maximized": { mode: "plugin", args: { label: "text" }, answer: "boolean" },
  "plugin:window|minimize": { mode: "plugin", args: { label: "text" }, answer: "none" },
  "plugin:window|toggle_maximize": { mode: "plugin", args: { label: "text" }, answer: "none" },
  "plugin:window|close": { mode: "plugin", args: { label: "text" }, answer: "none" },
  "plugin:shell|open": { mode: "plugin", args: { path: "text" }, answer: "none" },
  "plugin:event|emit": { mode: "plugin", args: { event: "text", payload: "json" }, answer: "none" },
  "plugin:dialog|message": {
    mode: "plugin",
    args: { message: "text", title: "optText", kind: "optText", okLabel: "optText" },
    answer: "boolean",
  },
  "plugin:dialog|confirm": {
    mode: "plugin",
    args: { message: "text", title: "optText", kind: "optText", okLabel: "optText", cancelLabel: "optText" },
    answer: "boolean",
  },
  "plugin:dialog|open": { mode: "plugin", args: { options: "json" }, answer: "json" },
  "plugin:dialog|save": { mode: "plugin", args: { options: "json" }, answer: "json" },
  "plugin:fs|write_text_file": { mode: "plugin", args: { path: "text", contents: "text" }, answer: "none" },
  "plugin:fs|read_text_file": { mode: "plugin", args: { path: "text" }, answer: "text" },
  "plugin:fs|read_file": { mode: "plugin", args: { path: "text" }, answer: "json" },
  "plugin:process|exit": { mode: "plugin", args: { code: "json" }, answer: "none" },
  "plugin:process|restart": { mode: "plugin", args: none, answer: "none" },
  "plugin:notification|is_permission_granted": { mode: "plugin", args: none, answer: "boolean" },
  "plugin:notification|request_permission": { mode: "plugin", args: none, answer: "text" },
  "plugin:notification|notify": { mode: "plugin", args: { options: "json" }, answer: "none" },
  "plugin:updater|check": { mode: "plugin", args: { headers: "json" }, answer: "json" },
  "plugin:updater|download_and_install": { mode: "plugin", args: { rid: "i64", event: "text" }, answer: "none" },
} as const satisfies Record<string, Row>;

type Table = typeof COMMANDS;
export type CommandName = keyof Table;

interface ArgTypes {
  text: string;
  optText: string | null;
  bool: boolean;
  optBool: boolean | null;
  u16: number;
  optU32: number | null;
  i64: number;
  json: unknown;
}

interface AnswerTypes {
  none: null | undefined | void;
  boolean: boolean;
  text: string;
  texts: string[];
  count: number;
  booleanPair: [boolean, boolean];
  countPair: [number, number];
  json: unknown;
}

type Optional = "optText" | "optBool" | "optU32" | "json";
type ArgsOfRow<A> = { [K in keyof A as A[K] extends Optional ? never : K]: ArgTypes[A[K] & keyof ArgTypes] } & {
  [K in keyof A as A[K] extends Optional ? K : never]?: ArgTypes[A[K] & keyof ArgTypes];
};

/** The argument object of a command; optional keys may be left out or null. */
export type CommandArgs<C extends CommandName> = ArgsOfRow<Table[C]["args"]>;

/** What a command's promise resolves with. */
export type CommandAnswer<C extends CommandName> = AnswerTypes[Table[C]["answer"]];

type RequiredKeys<A> = { [K in keyof A]: A[K] extends Optional ? never : K }[keyof A];

/** A command whose arguments are all optional may be called without an argument object. */
export type CommandParams<C extends CommandName> =
  RequiredKeys<Table[C]["args"]> extends never ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];
