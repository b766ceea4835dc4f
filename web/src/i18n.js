// The page's texts, one table per language, and the chosen one, TEXT (?lang=;
// Spanish when the language has no table). Another language is one more
// table with the same members. Texts of the markup are named by their
// elements' data-text (the text) and data-label (the accessible name)
// attributes and written from the table as the page starts.
const TEXTS = {
  es: {
    locale: 'es',
    title: 'stormtap · conexiones en vivo',
    // Head-up display.
    score: 'SCORE',
    cycle: 'CICLO',
    flying: 'EN VUELO',
    hits: 'IMPACTOS',
    dropped: 'DESCARTADAS',
    connecting: 'conectando…',
    // The notice of light mode (light.js).
    light: 'modo ligero',
    online: (pending) => (pending ? `en línea · ${pending} pendientes` : 'en línea'),
    offline: 'sin conexión con la API',
    demo: 'demo',
    replaySpeed: (speed) => `REPLAY ×${speed}`,
    replayLive: 'EN VIVO',
    // The replayed clock from its parts, each a text of two digits (four
    // for the year).
    replayClock: ({ y, mo, d, h, mi, s }) => `${d}/${mo}/${y} ${h}:${mi}:${s}`,
    // The server's LCD.
    lcdOffline: 'sin conexión con la API',
    lcdRetrying: 'reintentando',
    lcdLogWaiting: (source) => `log no disponible: ${source}`,
    lcdRate: (rate, hits) => `${rate} conn/s · ${hits} recibidas`,
    lcdIdle: 'esperando conexiones',
    // The active server-side filter: its HUD item and its LCD line.
    filter: 'FILTRO',
    lcdFilter: 'filtro: ',
    // The country panel.
    geoTitle: 'PAÍSES · ÚLTIMO MINUTO',
    // Words of the labels' user-agent line.
    uaNone: 'sin user-agent',
    uaUnknown: 'desconocido',
    uaBot: 'bot',
    uaScript: 'script',
    // Pause.
    pause: 'PAUSA',
    resume: 'SEGUIR',
    pauseHint: 'barra espaciadora',
    pausedNote: 'animación en pausa; las conexiones siguen llegando',
    runningNote: 'animación en marcha',
    // Accessible names.
    stageLabel: 'conexiones en vivo: cada una cae como un misil sobre el servidor, en el color de su clase de estado',
    legendLabel: 'clases de estado HTTP',
  },
  en: {
    locale: 'en',
    title: 'stormtap · live connections',
    score: 'SCORE',
    cycle: 'CYCLE',
    flying: 'IN FLIGHT',
    hits: 'HITS',
    dropped: 'DROPPED',
    connecting: 'connecting…',
    light: 'light mode',
    online: (pending) => (pending ? `online · ${pending} pending` : 'online'),
    offline: 'no connection to the API',
    demo: 'demo',
    replaySpeed: (speed) => `REPLAY ×${speed}`,
    replayLive: 'LIVE',
    replayClock: ({ y, mo, d, h, mi, s }) => `${y}-${mo}-${d} ${h}:${mi}:${s}`,
    lcdOffline: 'no connection to the API',
    lcdRetrying: 'retrying',
    lcdLogWaiting: (source) => `log unavailable: ${source}`,
    lcdRate: (rate, hits) => `${rate} conn/s · ${hits} received`,
    lcdIdle: 'waiting for connections',
    filter: 'FILTER',
    lcdFilter: 'filter: ',
    geoTitle: 'COUNTRIES · LAST MINUTE',
    uaNone: 'no user agent',
    uaUnknown: 'unknown',
    uaBot: 'bot',
    uaScript: 'script',
    pause: 'PAUSE',
    resume: 'RESUME',
    pauseHint: 'space bar',
    pausedNote: 'animation paused; connections keep arriving',
    runningNote: 'animation running',
    stageLabel: 'live connections: each falls as a missile onto the server, in the colour of its status class',
    legendLabel: 'HTTP status classes',
  },
};
if (!Object.hasOwn(TEXTS, CONFIG.LANG)) CONFIG.LANG = 'es';
const TEXT = TEXTS[CONFIG.LANG];

// Writes the table's texts into the markup: the title, the document's
// language and every element named by data-text or data-label.
function applyTexts() {
  document.title = TEXT.title;
  document.documentElement.lang = TEXT.locale;
  for (const el of document.querySelectorAll('[data-text]')) el.textContent = TEXT[el.dataset.text];
  for (const el of document.querySelectorAll('[data-label]')) el.setAttribute('aria-label', TEXT[el.dataset.label]);
}
applyTexts();
