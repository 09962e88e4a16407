// The protocol and latency badges that server entries carry on both pages.
import { Badge, type BadgeProps } from "@fluentui/react-components";
import { useTranslation } from "../../i18n";

type Colour = NonNullable<BadgeProps["color"]>;

const PROTOCOL_COLOURS: Record<string, Colour> = {
  vless: "brand",
  vmess: "informative",
  trojan: "warning",
  shadowsocks: "success",
};

export function ProtocolBadge({ protocol, otherColour = "subtle" }: { protocol: string; otherColour?: Colour }) {
  return (
    <Badge
      appearance="tint"
      size="small"
      color={PROTOCOL_COLOURS[protocol] ?? otherColour}
      data-testid="protocol-badge"
    >
      {protocol.toUpperCase()}
    </Badge>
  );
}

export function latencyColour(ms: number): Colour {
  if (ms < 0) return "danger";
  if (ms < 100) return "success";
  if (ms < 300) return "warning";
  return "danger";
}

/** Nothing until a ping has answered; "offline" when it failed. */
export function LatencyBadge({ latency }: { latency?: number }) {
  const { t } = useTranslation();
  if (latency === undefined) return null;
  return (
    <Badge appearance="tint" size="small" color={latencyColour(latency)} data-testid="latency-badge">
      {latency < 0 ? t("servers.offline") : `${latency}ms`}
    </Badge>
  );
}
