// The page's texts in German and English. The page follows the browser's
// language (German for de*, English otherwise) unless the operator chose one
// with the switch, which is remembered. Numbers carry the language's decimal
// sign and a true minus sign.

const LANG_KEY = 'kestrava.lang';

const TEXTS = {
  de: {
    title: 'Kestrava – Rotor',
    logout: 'Abmelden',
    loginTitle: 'Kestrava – Anmelden',
    user: 'Benutzer',
    password: 'Passwort',
    login: 'Anmelden',
    noConnection: 'Keine Verbindung zum Rotor',
    httpError: 'Fehler {0}',
    connecting: 'verbinde …',
    wait: 'verbinde …',
    online: 'verbunden',
    offline: 'getrennt',
    polling: 'verbunden (Abfrage)',
    compass: 'Kompass',
    dialLabel: 'Kompass: Klick, Tippen oder Pfeiltasten und Eingabe setzen das Ziel',
    heading: 'Richtung',
    target: 'Ziel',
    state: 'Zustand',
    voltage: 'Spannung',
    absolute: 'absolut {0}',
    overlapNote: 'Überlappung',
    outsideNote: 'außerhalb des Drehbereichs',
    legendOverlap: 'Überlappung (−90…0° und 360…450°)',
    legendStop: 'Anschlag',
    angleLabel: 'Winkel (−90 bis 450°)',
    anglePlaceholder: 'z. B. 135,5',
    turn: 'Drehen',
    park: 'Parken',
    presets: 'Favoriten',
    presetsLabel: 'Gespeicherte Richtungen',
    presetName: 'Name',
    presetAngle: 'Richtung in Grad',
    presetAnglePlaceholder: 'Grad',
    remember: 'Merken',
    deletePreset: '{0} löschen',
    presetsFull: 'Höchstens 12 Favoriten',
    locator: 'Locator',
    own: 'Eigener',
    remote: 'Gegenstation',
    aim: 'Ausrichten',
    bearing: 'Richtung',
    distance: 'Entfernung',
    longPath: 'Langer Weg',
    advanced: 'Erweitert',
    calibration: 'Kalibrierung',
    calHint:
      'Rotor an den linken Anschlag fahren und „Minimum speichern“, dann an den rechten Anschlag und „Maximum speichern“. Gespeichert wird die aktuelle Spannung.',
    calMin: 'Minimum speichern',
    calMax: 'Maximum speichern',
    calAskMin: 'Aktuelle Spannung als Minimum speichern? Der Rotor muss dazu am linken Anschlag stehen.',
    calAskMax: 'Aktuelle Spannung als Maximum speichern? Der Rotor muss dazu am rechten Anschlag stehen.',
    calDoneMin: 'Minimum gespeichert: {0} V',
    calDoneMax: 'Maximum gespeichert: {0} V',
    calPoints: 'Kalibrierpunkte',
    calPointsHint:
      'Steht der Mast an einer bekannten Richtung (Kompass, Landmarke), hier den Winkel eintragen und den Punkt speichern: der Winkel verläuft dann gerade von Punkt zu Punkt.',
    calPointLabel: 'Der Mast steht jetzt bei (°)',
    calPointSave: 'Punkt speichern',
    calPointRemove: 'Entfernen',
    calPointDone: 'Punkt {0} gespeichert: {1} V',
    coasting: 'Nachlauf',
    coastingHint:
      'Wie lange der Mast nach dem Abschalten weiterdreht, nach jedem Halt gelernt (Sekunden bei der Drehzahl beim Abschalten, je Richtung und Tastgrad); Ziele werden so viel früher abgebremst.',
    coastingNone: 'Noch nicht gelernt',
    mastSettings: 'Einstellungen des Mastes',
    mastSettingsHint:
      'Gespeichert in settings.json und sofort wirksam; die Bremsleitung erst nach einem Neustart des Dienstes. Eine Einstellung, die eine Startoption festlegt, ist hier gesperrt.',
    setPark: 'Parkposition (°)',
    setTrackBand: 'Nachführband (°)',
    setMinDuty: 'Mindest-Tastgrad (%)',
    setReverseDelay: 'Pause vor dem Richtungswechsel (ms)',
    setBrakePin: 'GPIO der Bremse (−1: keine)',
    setBrakeActive: 'Pegel, der die Bremse löst',
    setBrakeRelease: 'Bremse lösen vor dem Fahren (ms)',
    setBrakeEngage: 'Bremse anziehen nach dem Stillstand (ms)',
    settingsSave: 'Einstellungen speichern',
    settingFixed: 'festgelegt durch die Option {0}',
    settingRestart: 'gilt nach dem Neustart des Dienstes (jetzt: {0})',
    settingsSaved: 'Gespeichert und wirksam.',
    settingsSavedRestart: 'Gespeichert. Die Bremsleitung gilt nach dem Neustart des Dienstes.',
    settingsUnchanged: 'Nichts geändert.',
    settingsBad: 'Ungültiger Wert: {0}',
    system: 'System',
    powerOff: 'Herunterfahren',
    reboot: 'Neu starten',
    askOff: 'Rotorsteuerung jetzt herunterfahren?',
    askReboot: 'Rotorsteuerung jetzt neu starten?',
    doneOff: 'Wird in 2 s heruntergefahren …',
    doneReboot: 'Startet in 2 s neu …',
    cancel: 'Abbrechen',
    keysHint: 'Tastatur: Esc stoppt · ← → halten zum Drehen',
    controls: 'Bedienung',
    left: 'Links',
    right: 'Rechts',
    leftLabel: 'Links drehen (halten)',
    rightLabel: 'Rechts drehen (halten)',
    stop: 'STOPP',
    language: 'English',
    languageLabel: 'Switch to English',
    compassLetters: ['N', 'NO', 'O', 'SO', 'S', 'SW', 'W', 'NW'],
    stopped: 'gestoppt',
    arrived: 'am Ziel',
    braking: 'bremst …',
    turningTo: 'dreht zum Ziel',
    manualLeft: 'von Hand nach links',
    manualRight: 'von Hand nach rechts',
    tracking: 'Nachführung {0}',
    parking: 'Parkposition {0}',
    none: '–',
    lost: 'Verbindung zum Rotor verloren – neuer Versuch in {0} s',
    lostNow: 'Verbindung zum Rotor verloren – neuer Versuch läuft …',
    noValues:
      'Der Rotor liefert keine gültigen Werte – meist sind Minimum und Maximum gleich. Bitte unter „Erweitert“ neu kalibrieren.',
    sensor: 'Sensorfehler: {0}',
    noCalibration:
      'Keine gültige Kalibrierung ({0}): Ziele und Locator sind gesperrt. Den Rotor mit gehaltener Pfeiltaste an beide Anschläge fahren und dort unter „Erweitert“ Minimum und Maximum kalibrieren.',
    guardLatched:
      '{0}. Automatische Bewegungen in diese Richtung sind gesperrt, bis STOP, eine Handbewegung oder eine neue Kalibrierung die Sperre aufhebt.',
    moveEnded: 'Bewegung beendet: {0}',
    outOfRange: 'Außerhalb des Drehbereichs (−90° bis 450°)',
    enterAngle: 'Bitte einen Winkel in Grad eingeben',
    targetSet: 'Ziel {0}',
    badLocator: 'Ungültiger Locator ({0}): {1} (Beispiel: JO31HK)',
    sameLocator: 'Gleicher Standort – keine Richtung berechenbar',
    noConnection: 'Keine Verbindung zum Rotor',
    error: 'Fehler {0}',
    stopFailed: 'Stopp fehlgeschlagen',
    mapEnterOwn: 'Eigenen Locator eingeben',
    mapMissing: 'Karte nicht verfügbar',
    mapLabel: 'Weltkarte um den eigenen Standort',
    degrees: '{0} Grad',
  },
  en: {
    title: 'Kestrava – Rotator',
    logout: 'Log out',
    loginTitle: 'Kestrava – Log in',
    user: 'User',
    password: 'Password',
    login: 'Log in',
    noConnection: 'No connection to the rotator',
    httpError: 'Error {0}',
    connecting: 'connecting …',
    wait: 'connecting …',
    online: 'connected',
    offline: 'disconnected',
    polling: 'connected (polling)',
    compass: 'Compass',
    dialLabel: 'Compass: click, tap or arrow keys and Enter set the target',
    heading: 'Heading',
    target: 'Target',
    state: 'State',
    voltage: 'Voltage',
    absolute: 'absolute {0}',
    overlapNote: 'overlap',
    outsideNote: 'outside the range',
    legendOverlap: 'Overlap (−90…0° and 360…450°)',
    legendStop: 'End stop',
    angleLabel: 'Angle (−90 to 450°)',
    anglePlaceholder: 'e.g. 135.5',
    turn: 'Turn',
    park: 'Park',
    presets: 'Presets',
    presetsLabel: 'Stored directions',
    presetName: 'Name',
    presetAngle: 'Direction in degrees',
    presetAnglePlaceholder: 'Deg',
    remember: 'Save',
    deletePreset: 'Delete {0}',
    presetsFull: 'At most 12 presets',
    locator: 'Locator',
    own: 'Own',
    remote: 'Remote station',
    aim: 'Point',
    bearing: 'Bearing',
    distance: 'Distance',
    longPath: 'Long path',
    advanced: 'Advanced',
    calibration: 'Calibration',
    calHint:
      'Turn the rotator to the left end stop and press “Save minimum”, then to the right end stop and press “Save maximum”. The present voltage is stored.',
    calMin: 'Save minimum',
    calMax: 'Save maximum',
    calAskMin: 'Store the present voltage as the minimum? The rotator must stand at the left end stop.',
    calAskMax: 'Store the present voltage as the maximum? The rotator must stand at the right end stop.',
    calDoneMin: 'Minimum stored: {0} V',
    calDoneMax: 'Maximum stored: {0} V',
    calPoints: 'Calibration points',
    calPointsHint:
      'With the mast at a known bearing (compass, landmark), enter the angle here and store the point: the angle then runs straight from point to point.',
    calPointLabel: 'The mast is now at (°)',
    calPointSave: 'Store point',
    calPointRemove: 'Remove',
    calPointDone: 'Point {0} stored: {1} V',
    coasting: 'Coasting',
    coastingHint:
      'How long the mast turns on after the motor stops, learned after every stop (seconds at the speed at the stop, by direction and duty; links = left, rechts = right); moves begin their stop that much earlier.',
    coastingNone: 'Not learned yet',
    mastSettings: 'Mast settings',
    mastSettingsHint:
      'Kept in settings.json and in effect at once; the brake line only after a restart of the service. A setting fixed by a start option is locked here.',
    setPark: 'Park position (°)',
    setTrackBand: 'Tracking band (°)',
    setMinDuty: 'Minimum duty (%)',
    setReverseDelay: 'Pause before reversing (ms)',
    setBrakePin: 'Brake GPIO (−1: none)',
    setBrakeActive: 'Level that releases the brake',
    setBrakeRelease: 'Release the brake before driving (ms)',
    setBrakeEngage: 'Apply the brake after standstill (ms)',
    settingsSave: 'Save settings',
    settingFixed: 'fixed by the option {0}',
    settingRestart: 'takes effect after a restart of the service (now: {0})',
    settingsSaved: 'Saved and in effect.',
    settingsSavedRestart: 'Saved. The brake line takes effect after a restart of the service.',
    settingsUnchanged: 'Nothing changed.',
    settingsBad: 'Invalid value: {0}',
    system: 'System',
    powerOff: 'Shut down',
    reboot: 'Restart',
    askOff: 'Shut the rotator controller down now?',
    askReboot: 'Restart the rotator controller now?',
    doneOff: 'Shutting down in 2 s …',
    doneReboot: 'Restarting in 2 s …',
    cancel: 'Cancel',
    keysHint: 'Keyboard: Esc stops · hold ← → to turn',
    controls: 'Controls',
    left: 'Left',
    right: 'Right',
    leftLabel: 'Turn left (hold)',
    rightLabel: 'Turn right (hold)',
    stop: 'STOP',
    language: 'Deutsch',
    languageLabel: 'Auf Deutsch umschalten',
    compassLetters: ['N', 'NE', 'E', 'SE', 'S', 'SW', 'W', 'NW'],
    stopped: 'stopped',
    arrived: 'at the target',
    braking: 'braking …',
    turningTo: 'turning to the target',
    manualLeft: 'by hand to the left',
    manualRight: 'by hand to the right',
    tracking: 'tracking {0}',
    parking: 'park position {0}',
    none: '–',
    lost: 'Connection to the rotator lost – trying again in {0} s',
    lostNow: 'Connection to the rotator lost – trying again …',
    noValues:
      'The rotator gives no valid values – usually minimum and maximum are equal. Please calibrate again under “Advanced”.',
    sensor: 'Sensor error: {0}',
    noCalibration:
      'No valid calibration ({0}): targets and locators are locked. Hold an arrow button to drive the rotator to both stops and calibrate minimum and maximum there under “Advanced”.',
    guardLatched:
      '{0}. Automatic motion in this direction is locked until STOP, a hand move or a new calibration clears it.',
    moveEnded: 'Move ended: {0}',
    outOfRange: 'Outside the range (−90° to 450°)',
    enterAngle: 'Please enter an angle in degrees',
    targetSet: 'Target {0}',
    badLocator: 'Invalid locator ({0}): {1} (example: JO31HK)',
    sameLocator: 'Same place – no bearing can be computed',
    noConnection: 'No connection to the rotator',
    error: 'Error {0}',
    stopFailed: 'Stop failed',
    mapEnterOwn: 'Enter your own locator',
    mapMissing: 'Map not available',
    mapLabel: 'World map around your own station',
    degrees: '{0} degrees',
  },
};

// The rotator's refusals in English, by the stable code its replies carry
// (the header Kestrava-Code); in German the page shows the reply's own text.
const OUTCOME_EN = {
  'bad-angle': 'Invalid angle',
  'bad-locator': 'Invalid locator',
  'same-place': 'Same place – no bearing can be computed',
  'bad-direction': 'Invalid direction',
  'end-stop': 'End stop',
  'bad-calibration-end': 'Invalid calibration point',
  'bad-power-action': 'Invalid action',
  'no-calibration': 'No valid calibration',
  'calibration-broken': 'Calibration invalid',
  'voltage-unread': 'Could not read the voltage',
  'save-failed': 'Could not save',
  'no-such-point': 'No calibration point at this angle',
  'stopped': 'Stopped',
  'manual-active': 'Manual motion active – target not taken',
  'suspended': 'The program is being suspended',
  'setting-bad': 'Invalid setting',
  'setting-fixed': 'Fixed by a start option',
  'guard-latched': 'Locked by a guard: automatic motion waits for STOP, a hand move or a new calibration',
};

// Replies of the web service itself, which carry no code.
const SERVICE_EN = {
  'Fremde Herkunft': 'Foreign origin',
  'Benutzername oder Passwort falsch': 'Wrong user name or password',
  'Anmeldung erforderlich': 'Login required',
};

function chosen() {
  try {
    const l = localStorage.getItem(LANG_KEY);
    if (l === 'de' || l === 'en') return l;
  } catch {
    // storage blocked: follow the browser
  }
  return (navigator.language || '').toLowerCase().startsWith('de') ? 'de' : 'en';
}

export let lang = chosen();

export function setLang(l) {
  lang = l;
  try {
    localStorage.setItem(LANG_KEY, l);
  } catch {
    // not remembered, still switched
  }
}

/** The text of `key` with {0}, {1} … filled in. */
export function t(key, ...args) {
  const s = TEXTS[lang][key] ?? TEXTS.de[key] ?? key;
  return s.replace(/\{(\d)\}/g, (_, i) => String(args[i]));
}

/** The eight compass letters from north clockwise. */
export const compassLetters = () => TEXTS[lang].compassLetters;

/** A reply of the service in the page's language: by its code where it has one. */
export const serviceText = (s, code = '') => (lang === 'en' && (OUTCOME_EN[code] || SERVICE_EN[s])) || s;

/** v with `digits` decimals, the language's decimal sign and a true minus. */
export function num(v, digits = 1) {
  return v.toFixed(digits).replace('.', lang === 'de' ? ',' : '.').replace(/^-/, '−');
}

export const deg = (v, digits = 1) => `${num(v, digits)}°`;
