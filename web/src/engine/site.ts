// The service's web site, a build setting: the support chat's relative image
// addresses and the Home page's fallback link resolve against it.
export const SITE_BASE: string = (import.meta.env.VITE_SITE_BASE as string | undefined) || "https://nimbolane.com";

/** An address the service gave: absolute when it begins with "http", else under the site. */
export function siteAddress(address: string): string {
  return address.startsWith("http") ? address : SITE_BASE + address;
}
