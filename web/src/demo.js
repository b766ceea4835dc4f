// Demo data (?demo): made-up batches shaped like real traffic.
const DEMO_STATUSES = [200, 200, 200, 200, 304, 301, 404, 403, 500, 502];
const DEMO_AGENTS = [
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0',
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15',
  'Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1',
  'Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Mobile Safari/537.36',
  'Mozilla/5.0 (Linux; Android 13; SM-A536B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36',
  'Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0',
  'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)',
  'curl/8.5.0',
  'python-requests/2.32.3',
];
const fakeConnections = (() => {
  const randInt = (n) => Math.floor(Math.random() * n); // 0 .. n-1

  function fakeConnections() {
    const n = Math.random() < 0.15 ? randInt(40) : randInt(8);
    const out = [];
    for (let i = 0; i < n; i++) {
      const status = DEMO_STATUSES[randInt(DEMO_STATUSES.length)];
      const ua = DEMO_AGENTS[randInt(DEMO_AGENTS.length)];
      const ip = Math.random() < 0.85
        ? [1 + randInt(222), randInt(255), randInt(255), 1 + randInt(254)].join('.')
        : '2001:db8::' + randInt(65535).toString(16);
      out.push({ ip, status, ua });
    }
    return out;
  }
  return fakeConnections;
})();
