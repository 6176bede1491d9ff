// Maidenhead locators as the page needs them: checking what the operator
// typed and placing a station on the map.

const LOCATOR = /^[A-R]{2}[0-9]{2}[A-X]{2}([0-9]{2})?$/;

/** True for a six- or eight-character locator in capitals. */
export const isLocator = (s) => LOCATOR.test(s);

/** Centre of the locator's sub-square as [longitude, latitude]. */
export function locatorCentre(loc) {
  const c = (i, ref) => loc.charCodeAt(i) - ref.charCodeAt(0);
  const lon = -180 + c(0, 'A') * 20 + c(2, '0') * 2 + (c(4, 'A') + 0.5) / 12;
  const lat = -90 + c(1, 'A') * 10 + c(3, '0') + (c(5, 'A') + 0.5) / 24;
  return [lon, lat];
}
