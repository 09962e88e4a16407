// The menu of ways to add servers, shared by the Servers page's "Add" and the
// Home page's "I Have a Key"; its code loads after the first screen (ImportMenu).
import { Menu, MenuDivider, MenuItem, MenuList, MenuPopover, MenuTrigger } from "@fluentui/react-components";
import {
  ClipboardPaste20Regular,
  Document20Regular,
  Link20Regular,
  QrCode20Regular,
  Rss20Regular,
} from "@fluentui/react-icons";
import type { SurfaceProps } from "../../app/lazyPart";
import { useTranslation } from "../../i18n";

export interface ImportMenuActions {
  onLinks: () => void;
  onFile: () => void;
  onQr: () => void;
  onClipboard: () => void;
  onSubscription: () => void;
}

export interface ImportMenuProps extends SurfaceProps {
  actions: ImportMenuActions;
}

export function ImportMenuSurface({ trigger, actions, defaultOpen }: ImportMenuProps) {
  const { t } = useTranslation();
  return (
    <Menu defaultOpen={defaultOpen}>
      <MenuTrigger disableButtonEnhancement>{trigger}</MenuTrigger>
      <MenuPopover>
        <MenuList>
          <MenuItem icon={<Link20Regular />} onClick={actions.onLinks} data-testid="import-links">
            {t("servers.importFromUris")}
          </MenuItem>
          <MenuItem icon={<Document20Regular />} onClick={actions.onFile} data-testid="import-file">
            {t("servers.importFromFile")}
          </MenuItem>
          <MenuItem icon={<QrCode20Regular />} onClick={actions.onQr} data-testid="import-qr">
            {t("servers.importFromQr")}
          </MenuItem>
          <MenuItem icon={<ClipboardPaste20Regular />} onClick={actions.onClipboard} data-testid="import-clipboard">
            {t("servers.pasteFromClipboard")}
          </MenuItem>
          <MenuDivider />
          <MenuItem icon={<Rss20Regular />} onClick={actions.onSubscription} data-testid="import-subscription">
            {t("servers.addSubscription")}
          </MenuItem>
        </MenuList>
      </MenuPopover>
    </Menu>
  );
}
