import { create } from "zustand";

export type LogLevel = "info" | "warning" | "error";

export interface LogEntry {
  id: number;
  timestamp: Date;
  level: LogLevel;
  message: string;
}

interface LogsState {
  logs: LogEntry[];
  maxLogs: number;
  addLog: (level: LogLevel, message: string) => void;
  clearLogs: () => void;
}

// Ids rise for the life of the page, across clears, so the Logs page can key
// its rows by them.
let lastId = 0;

export const logsStore = create<LogsState>()((set) => ({
  logs: [],
  maxLogs: 500,
  addLog: (level, message) =>
    set((state) => {
      const logs = [...state.logs, { id: ++lastId, timestamp: new Date(), level, message }];
      return { logs: logs.length > state.maxLogs ? logs.slice(logs.length - state.maxLogs) : logs };
    }),
  clearLogs: () => set({ logs: [] }),
}));
