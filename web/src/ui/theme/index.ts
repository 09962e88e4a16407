export { ThemeProvider, resolveTheme, type ResolvedTheme } from "./ThemeProvider";
