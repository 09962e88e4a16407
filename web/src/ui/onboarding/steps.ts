// The tour's steps: where each takes the user and what it frames there.
import {
  ArrowRouting24Regular,
  Checkmark24Regular,
  Power24Regular,
  Rocket24Regular,
  Server24Regular,
  Settings24Regular,
} from "@fluentui/react-icons";
import { tokens } from "@fluentui/react-components";
import type { FluentIcon } from "@fluentui/react-icons";

export interface OnboardingStep {
  id: "welcome" | "servers" | "connection" | "routing" | "settings" | "done";
  icon: FluentIcon;
  iconColor: string;
  tips: Array<"tip1" | "tip2">;
  route: string;
  highlight?: string;
  nav?: string;
  position: "center" | "right";
}

export const ONBOARDING_STEPS: readonly OnboardingStep[] = [
  {
    id: "welcome",
    icon: Rocket24Regular,
    iconColor: tokens.colorBrandForeground1,
    tips: [],
    route: "/",
    position: "center",
  },
  {
    id: "servers",
    icon: Server24Regular,
    iconColor: tokens.colorPaletteBlueForeground2,
    tips: ["tip1", "tip2"],
    route: "/servers",
    highlight: "[data-onboarding='servers-content']",
    nav: "[data-onboarding='nav-servers']",
    position: "right",
  },
  {
    id: "connection",
    icon: Power24Regular,
    iconColor: tokens.colorPaletteGreenForeground2,
    tips: ["tip1", "tip2"],
    route: "/",
    highlight: "[data-onboarding='connection-area']",
    nav: "[data-onboarding='nav-home']",
    position: "right",
  },
  {
    id: "routing",
    icon: ArrowRouting24Regular,
    iconColor: tokens.colorPaletteDarkOrangeForeground2,
    tips: ["tip1", "tip2"],
    route: "/routing",
    highlight: "[data-onboarding='routing-content']",
    nav: "[data-onboarding='nav-routing']",
    position: "right",
  },
  {
    id: "settings",
    icon: Settings24Regular,
    iconColor: tokens.colorPalettePurpleForeground2,
    tips: ["tip1", "tip2"],
    route: "/settings",
    highlight: "[data-onboarding='settings-content']",
    nav: "[data-onboarding='nav-settings']",
    position: "right",
  },
  {
    id: "done",
    icon: Checkmark24Regular,
    iconColor: tokens.colorPaletteGreenForeground2,
    tips: [],
    route: "/",
    position: "center",
  },
];

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}

/** The element's rectangle grown by `pad` on every side, or null when the page has no such element. */
export function measure(selector: string | undefined, pad: number): Rect | null {
  if (!selector) return null;
  const el = document.querySelector(selector);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { top: r.top - pad, left: r.left - pad, width: r.width + pad * 2, height: r.height + pad * 2 };
}
