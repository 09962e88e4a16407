// The navigation column's entries: a vertical list of tabs, drawn as the
// kit's tabs are (the brand bar beside the selected one, its label in bold,
// its icon filled) and moved through with the arrow keys. The kit's own tab
// list brings its whole focus-management library with it, which was a sixth
// of the first screen's code for seven buttons.
import { makeStyles, mergeClasses, tokens, typographyStyles } from "@fluentui/react-components";
import type { FluentIcon } from "@fluentui/react-icons";
import { useRef, type KeyboardEvent } from "react";

export interface NavItem {
  value: string;
  label: string;
  icon: FluentIcon;
  /** The tour's anchor and the tests' handle. */
  anchor: string;
  testId: string;
}

const useStyles = makeStyles({
  list: { display: "flex", flexDirection: "column", gap: "4px" },
  tab: {
    display: "grid",
    gridAutoFlow: "column",
    justifyContent: "start",
    alignItems: "center",
    columnGap: tokens.spacingHorizontalSNudge,
    position: "relative",
    overflow: "hidden",
    minHeight: "40px",
    padding: `${tokens.spacingVerticalSNudge} 6px`,
    border: "none",
    borderRadius: tokens.borderRadiusMedium,
    backgroundColor: tokens.colorTransparentBackground,
    color: tokens.colorNeutralForeground2,
    fontFamily: tokens.fontFamilyBase,
    lineHeight: tokens.lineHeightBase300,
    textTransform: "none",
    cursor: "pointer",
    outlineStyle: "none",
    ":hover": { backgroundColor: tokens.colorTransparentBackgroundHover, color: tokens.colorNeutralForeground2Hover },
    ":active": {
      backgroundColor: tokens.colorTransparentBackgroundPressed,
      color: tokens.colorNeutralForeground2Pressed,
    },
    // The bar beside an entry: grey under the pointer, the brand's colour once selected.
    "::after": {
      content: '""',
      position: "absolute",
      left: 0,
      top: tokens.spacingVerticalS,
      bottom: tokens.spacingVerticalS,
      width: tokens.strokeWidthThicker,
      borderRadius: tokens.borderRadiusCircular,
      backgroundColor: tokens.colorTransparentStroke,
    },
    ":hover::after": { backgroundColor: tokens.colorNeutralStroke1Hover },
    ":focus-visible": {
      boxShadow: `${tokens.shadow4}, 0 0 0 ${tokens.strokeWidthThick} ${tokens.colorStrokeFocus2}`,
      zIndex: 1,
    },
  },
  selected: {
    color: tokens.colorNeutralForeground1,
    ":hover": { color: tokens.colorNeutralForeground1Hover },
    "::after": { backgroundColor: tokens.colorCompoundBrandStroke },
    ":hover::after": { backgroundColor: tokens.colorCompoundBrandStrokeHover },
  },
  icon: {
    display: "inline-flex",
    alignItems: "center",
    justifyContent: "center",
    width: "20px",
    height: "20px",
    fontSize: "20px",
    overflow: "hidden",
    color: tokens.colorNeutralForeground2,
  },
  selectedIcon: { color: tokens.colorCompoundBrandForeground1 },
  // The label keeps the width of its bold form, so selecting an entry moves nothing.
  label: {
    ...typographyStyles.body1,
    display: "inline-grid",
    overflow: "hidden",
    padding: `0 ${tokens.spacingHorizontalXXS}`,
    textAlign: "start",
    whiteSpace: "nowrap",
    "::after": {
      ...typographyStyles.body1Strong,
      content: "attr(data-text)",
      gridArea: "1 / 1",
      visibility: "hidden",
    },
  },
  text: { gridArea: "1 / 1" },
  selectedLabel: typographyStyles.body1Strong,
});

const MOVES: Record<string, (at: number, count: number) => number> = {
  ArrowDown: (at, count) => (at + 1) % count,
  ArrowUp: (at, count) => (at - 1 + count) % count,
  Home: () => 0,
  End: (_, count) => count - 1,
};

export function NavList({
  items,
  selected,
  onSelect,
}: {
  items: NavItem[];
  selected: string | null;
  onSelect: (value: string) => void;
}) {
  const styles = useStyles();
  const list = useRef<HTMLDivElement>(null);
  // One entry takes the focus from outside: the selected one, else the first.
  const focusable = items.some((i) => i.value === selected) ? selected : (items[0]?.value ?? null);

  const move = (e: KeyboardEvent) => {
    const step = MOVES[e.key];
    const tabs = [...(list.current?.querySelectorAll<HTMLElement>("[role=tab]") ?? [])];
    const at = tabs.indexOf(document.activeElement as HTMLElement);
    if (!step || at < 0) return;
    e.preventDefault();
    tabs[step(at, tabs.length)].focus();
  };

  return (
    <div ref={list} role="tablist" aria-orientation="vertical" className={styles.list} onKeyDown={move}>
      {items.map((item) => {
        const isSelected = item.value === selected;
        const Icon = item.icon;
        return (
          <button
            key={item.value}
            type="button"
            role="tab"
            aria-selected={isSelected}
            tabIndex={item.value === focusable ? 0 : -1}
            className={mergeClasses(styles.tab, isSelected && styles.selected)}
            data-onboarding={item.anchor}
            data-testid={item.testId}
            onClick={() => onSelect(item.value)}
          >
            <span className={mergeClasses(styles.icon, isSelected && styles.selectedIcon)}>
              <Icon filled={isSelected} />
            </span>
            <span
              className={mergeClasses(styles.label, isSelected && styles.selectedLabel)}
              data-text={item.label}
              data-nav-label=""
            >
              <span className={styles.text}>{item.label}</span>
            </span>
          </button>
        );
      })}
    </div>
  );
}
