// Maidenhead locators as the page needs them: checking what the operator
// typed and placing a station on the map.

const LOCATOR = /^[A-R]{2}[0-9]{2}([A-X]{2}([0-9]{2})?)?$/;

/** True for a four-, six- or eight-character locator in capitals. */
export const isLocator = (s) => LOCATOR.test(s);

/** Centre of the locator's square (four characters) or sub-square as [longitude, latitude]. */
export function locatorCentre(loc) {
  const c = (i, ref) => loc.charCodeAt(i) - ref.charCodeAt(0);
  let lon = -180 + c(0, 'A') * 20 + c(2, '0') * 2;
  let lat = -90 + c(1, 'A') * 10 + c(3, '0');
  if (loc.length < 6) return [lon + 1, lat + 0.5];
  lon += (c(4, 'A') + 0.5) / 12;
  lat += (c(5, 'A') + 0.5) / 24;
  return [lon, lat];
}
