// Short descriptions of user agents: "browser major · system", or the name of
// a crawler or tool.

// The description of one user agent (its rules are kept inside).
const parseUA = (() => {
  // Known crawlers, as whole words in any case; the earliest in the text wins.
  const UA_BOTS_RE = new RegExp('(?<![A-Za-z0-9_])(' + [
    'Googlebot', 'bingbot', 'YandexBot', 'Baiduspider', 'DuckDuckBot', 'AhrefsBot',
    'SemrushBot', 'Applebot', 'facebookexternalhit', 'Twitterbot', 'GPTBot',
    'ClaudeBot', 'PetalBot', 'MJ12bot', 'DotBot', 'Bytespider', 'UptimeRobot',
    'DataForSeoBot',
  ].join('|') + ')(?![A-Za-z0-9_])', 'i');

  // Tools and libraries at the start of the text, tried in this order, with
  // the digits after an optional slash as their version.
  const UA_TOOLS_RE = new RegExp('^(' + [
    'curl', 'Wget', 'python-requests', 'Python-urllib', 'aiohttp', 'Go-http-client',
    'PostmanRuntime', 'okhttp', 'axios', 'node-fetch', 'undici', 'Java',
    'libwww-perl', 'HTTPie', 'Apache-HttpClient', 'Scrapy', 'Dalvik',
  ].join('|') + ')\\/?(\\d*)', 'i');

  const WINDOWS_NT = {
    '10.0': 'Windows 10/11',
    '6.3': 'Windows 8.1',
    '6.2': 'Windows 8',
    '6.1': 'Windows 7',
    '6.0': 'Windows Vista',
    '5.1': 'Windows XP',
  };

  // Operating system rules, first match wins: [pattern, description of the match].
  const UA_OS_RULES = [
    [/Windows NT (\d+\.\d+)/, (m) => WINDOWS_NT[m[1]] || 'Windows'],
    [/Windows/, () => 'Windows'],
    [/(iPhone|iPad|iPod).*? OS (\d+)[_.](\d+)/, (m) => (m[1] === 'iPad' ? 'iPadOS ' : 'iOS ') + m[2] + '.' + m[3]],
    [/Android (\d+(?:\.\d+)?)/, (m) => 'Android ' + m[1]],
    [/Android/, () => 'Android'],
    [/CrOS/, () => 'ChromeOS'],
    [/Mac OS X|Macintosh/, () => 'macOS'],
    [/Ubuntu/, () => 'Ubuntu'],
    [/Fedora/, () => 'Fedora'],
    [/Linux/, () => 'Linux'],
    [/FreeBSD/, () => 'FreeBSD'],
  ];

  // Browser rules, first match wins. Browsers built on Chrome also say
  // "Chrome/" and "Safari", so they come before Chrome, and Chrome before Safari.
  const UA_BROWSER_RULES = [
    [/Edg(?:e|A|iOS)?\/(\d+)/, (m) => 'Edge ' + m[1]],
    [/(?:OPR|OPX|Opera)\/(\d+)/, (m) => 'Opera ' + m[1]],
    [/SamsungBrowser\/(\d+)/, (m) => 'Samsung ' + m[1]],
    [/YaBrowser\/(\d+)/, (m) => 'Yandex ' + m[1]],
    [/Vivaldi\/(\d+)/, (m) => 'Vivaldi ' + m[1]],
    [/(?:Firefox|FxiOS)\/(\d+)/, (m) => 'Firefox ' + m[1]],
    [/CriOS\/(\d+)/, (m) => 'Chrome ' + m[1]],
    [/Chrome\/(\d+)/, (m) => 'Chrome ' + m[1]],
    [/Version\/(\d+(?:\.\d+)?).*Safari/, (m) => 'Safari ' + m[1]],
    [/MSIE (\d+)|Trident\/.*?rv:(\d+)/, (m) => 'IE ' + (m[1] || m[2])],
    // An unknown robot: the whole token around the first robot-like word.
    [/[A-Za-z0-9_.-]*(?:bot|crawl|spider|slurp)[A-Za-z0-9_.-]*/i, (m) => m[0]],
  ];

  function firstRule(rules, ua) {
    for (const [re, describe] of rules) {
      const m = re.exec(ua);
      if (m) return describe(m);
    }
    return '';
  }

  function parseUA(ua) {
    const bot = UA_BOTS_RE.exec(ua);
    if (bot) return `${bot[1]} · ${TEXT.uaBot}`;
    const tool = UA_TOOLS_RE.exec(ua);
    if (tool) {
      const kind = tool[1].toLowerCase() === 'dalvik' ? ' · Android' : ` · ${TEXT.uaScript}`;
      return tool[1] + (tool[2] ? ' ' + tool[2] : '') + kind;
    }
    const os = firstRule(UA_OS_RULES, ua);
    const browser = firstRule(UA_BROWSER_RULES, ua);
    if (browser || os) return [browser, os].filter(Boolean).join(' · ');
    // Nothing known: the first word, cut to 24 characters (whole code points).
    const head = Array.from(ua.split(/[\s(;]/, 1)[0]).slice(0, 24).join('');
    return head || TEXT.uaUnknown;
  }
  return parseUA;
})();

// Descriptions by exact text; emptied before it would pass 1,001 entries.
const uaCache = new Map();

function describeUA(ua) {
  if (ua === undefined || ua === null || ua === '') return TEXT.uaNone;
  ua = String(ua);
  let d = uaCache.get(ua);
  if (d === undefined) {
    d = parseUA(ua);
    if (uaCache.size > 1000) uaCache.clear();
    uaCache.set(ua, d);
  }
  return d;
}

// The words for a user-agent class, as the public view sends it (ua_class)
// in place of the user-agent text.
const UA_FAMILIES = {
  chrome: 'Chrome', firefox: 'Firefox', safari: 'Safari', edge: 'Edge', opera: 'Opera',
  samsung: 'Samsung', yandex: 'Yandex', vivaldi: 'Vivaldi', ie: 'IE',
};
function describeUAClass(cls) {
  if (cls === 'bot') return TEXT.uaBot;
  if (cls === 'script') return TEXT.uaScript;
  return Object.hasOwn(UA_FAMILIES, cls) ? UA_FAMILIES[cls] : TEXT.uaUnknown;
}
