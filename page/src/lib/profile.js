// The product profile and page resources: the one profile file the back end reads too, with the
// build's site URL in its locations.
import product from '../../../profile/product.json';

/* global __SITE_URL__ */
const SITE_URL = typeof __SITE_URL__ === 'string' ? __SITE_URL__ : 'https://www.quillet.example';

export function withSite(value, site = SITE_URL) {
  if (typeof value === 'string') return value.replaceAll('${INSTALLER_SITE_URL}', site);
  if (Array.isArray(value)) return value.map((item) => withSite(item, site));
  if (value && typeof value === 'object')
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, withSite(item, site)]));
  return value;
}

export const appInfo = withSite(product.appInfo);
export const appResource = product.appResource;
export const PLATFORM = 'mac';

// A top-level value unless it is empty, zero, false or null; then the platform section's.
export function profileValue(info, key, platform = PLATFORM) {
  const top = info[key];
  if (top) return top;
  return info[platform]?.[key];
}

export function installArgs(info) {
  return {
    name: profileValue(info, 'name'),
    appId: profileValue(info, 'appId'),
    feedUrl: profileValue(info, 'feedURL'),
    business: profileValue(info, 'business'),
    product: profileValue(info, 'app'),
    brand: profileValue(info, 'brand'),
  };
}
