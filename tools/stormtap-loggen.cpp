// stormtap-loggen: demo traffic for stormtap. Appends realistic access-log
// lines in the combined format to a file, at a steady rate or as fast as the
// disk takes them, until a line count is reached or SIGINT/SIGTERM arrives.
//
//   stormtap-loggen -out PATH [-rate N] [-count N] [-seed S] [-malformed F]
//
// With -seed the output is fully deterministic (timestamps start at a fixed
// date and advance by seeded gaps); without it lines carry the current local
// time. Every write() holds whole lines only, so a follower never sees a
// line cut by this writer.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The handler only stores this flag; main polls it through more() before each line and each write.
std::atomic<bool> stop_requested{false};
extern "C" void OnSignal(int) { stop_requested.store(true); }

// xoshiro256**: small, fast and the same on every platform, so a seed always
// gives the same log.
class Rng {
 public:
  // Each state word comes from stepping the seed by a constant and mixing it, so one 64-bit seed
  // sets all four words.
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ULL;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      w = z ^ (z >> 31);
    }
  }
  // Returns the scrambled copy of s_[1] taken before the state moves on; the xor and shift steps
  // must run in this order, or a seed gives a different sequence.
  uint64_t next() {
    uint64_t r = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
  }
  // Uniform in [0, n).
  uint32_t below(uint32_t n) {
    // Multiplies the top 32 bits by n and keeps the high half, which maps to [0, n) without
    // division; for example, top bits 0x80000000 with n = 6 give 3.
    return static_cast<uint32_t>((next() >> 32) * n >> 32);
  }
  // Uniform in [lo, hi].
  int64_t range(int64_t lo, int64_t hi) {
    // Takes 53 high bits modulo the span, so hi must not be below lo; range(139, 143) has a span
    // of 5 and yields 139 to 143.
    return lo + static_cast<int64_t>((next() >> 11) %
                                     static_cast<uint64_t>(hi - lo + 1));
  }
  // 53 random bits scaled by 2^-53 give a value in [0, 1) that never reaches 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }

 private:
  // Called only with k of 7 or 45, so neither shift reaches 64.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

template <class T>
struct Weighted {
  T value;
  unsigned weight;
};

// Draws x below the sum of the weights and walks the table, subtracting each weight until x falls
// inside one; with kAgents, x = 300 passes Chrome on Windows (260), leaves 40, and lands on Chrome
// on Mac (90).
template <class T, size_t N>
const T& Pick(Rng& r, const Weighted<T> (&table)[N]) {
  unsigned total = 0;
  for (auto& w : table) total += w.weight;
  unsigned x = r.below(total);
  for (auto& w : table) {
    if (x < w.weight) return w.value;
    x -= w.weight;
  }
  return table[N - 1].value;
}

template <class T, size_t N>
const T& OneOf(Rng& r, const T (&table)[N]) {
  // Every entry is equally likely; N is the array length taken from the reference type.
  return table[r.below(N)];
}

// ---- content tables -------------------------------------------------------

// User agents by family; %d is filled with a browser version near current.
enum class Agent {
  kChromeWin,
  kChromeMac,
  kChromeLinux,
  kChromeAndroid,
  kEdgeWin,
  kEdgeMac,
  kFirefoxWin,
  kFirefoxMac,
  kFirefoxLinux,
  kFirefoxAndroid,
  kSafariMac,
  kSafariIphone,
  kSafariIpad,
  kChromeIphone,
  kSamsung,
  kGooglebot,
  kGooglebotMobile,
  kBingbot,
  kCurl,
  kPythonRequests,
  kGoClient,
  kNone
};

// The weights sum to 987, so Chrome on Windows makes up about 26% of new clients and Go clients
// about 0.6%.
const Weighted<Agent> kAgents[] = {
    {Agent::kChromeWin, 260},
    {Agent::kChromeMac, 90},
    {Agent::kChromeLinux, 25},
    {Agent::kChromeAndroid, 170},
    {Agent::kEdgeWin, 60},
    {Agent::kEdgeMac, 6},
    {Agent::kFirefoxWin, 35},
    {Agent::kFirefoxMac, 10},
    {Agent::kFirefoxLinux, 14},
    {Agent::kFirefoxAndroid, 5},
    {Agent::kSafariMac, 45},
    {Agent::kSafariIphone, 150},
    {Agent::kSafariIpad, 15},
    {Agent::kChromeIphone, 20},
    {Agent::kSamsung, 18},
    {Agent::kGooglebot, 12},
    {Agent::kGooglebotMobile, 14},
    {Agent::kBingbot, 9},
    {Agent::kCurl, 8},
    {Agent::kPythonRequests, 7},
    {Agent::kGoClient, 6},
    {Agent::kNone, 8},
};

const char* const kAndroidModels[] = {"K",           "SM-S928B", "Pixel 8",
                                      "Pixel 9 Pro", "SM-A546B", "moto g54 5G"};
const char* const kSamsungModels[] = {"SAMSUNG SM-S921B", "SAMSUNG SM-A556B",
                                      "SAMSUNG SM-G991B"};

// The versions are drawn before the switch for every agent, even for agents that don't use them,
// so changing this order changes every seeded log. Agents with fixed strings return before b is
// read.
std::string MakeUa(Rng& r, Agent a) {
  char b[320];
  int chrome = static_cast<int>(r.range(139, 143));
  int firefox = static_cast<int>(r.range(142, 146));
  // One draw in four gives major version 18, the rest 26.
  int safari = static_cast<int>(r.range(0, 3)) == 0 ? 18 : 26;
  // Version 18 always has minor 6; version 26 takes minor 0 or 1, which costs one more draw.
  int safari_minor = safari == 18 ? 6 : static_cast<int>(r.range(0, 1));
  switch (a) {
    case Agent::kChromeWin:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
          "(KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36",
          chrome);
      break;
    case Agent::kChromeMac:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
          "(KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36",
          chrome);
      break;
    case Agent::kChromeLinux:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 "
                    "(KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36",
                    chrome);
      break;
    case Agent::kChromeAndroid:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (Linux; Android %d; %s) AppleWebKit/537.36 "
                    "(KHTML, like Gecko) Chrome/%d.0.0.0 Mobile Safari/537.36",
                    static_cast<int>(r.range(10, 16)), OneOf(r, kAndroidModels),
                    chrome);
      break;
    case Agent::kEdgeWin:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
          "(KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36 Edg/%d.0.0.0",
          chrome, chrome);
      break;
    case Agent::kEdgeMac:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
          "(KHTML, like Gecko) Chrome/%d.0.0.0 Safari/537.36 Edg/%d.0.0.0",
          chrome, chrome);
      break;
    case Agent::kFirefoxWin:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:%d.0) "
                    "Gecko/20100101 Firefox/%d.0",
                    firefox, firefox);
      break;
    case Agent::kFirefoxMac:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:%d.0) "
                    "Gecko/20100101 Firefox/%d.0",
                    firefox, firefox);
      break;
    case Agent::kFirefoxLinux:
      if (r.chance(0.5))
        std::snprintf(b, sizeof b,
                      "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:%d.0) "
                      "Gecko/20100101 Firefox/%d.0",
                      firefox, firefox);
      else
        std::snprintf(b, sizeof b,
                      "Mozilla/5.0 (X11; Linux x86_64; rv:%d.0) Gecko/20100101 "
                      "Firefox/%d.0",
                      firefox, firefox);
      break;
    case Agent::kFirefoxAndroid:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Android %d; Mobile; rv:%d.0) Gecko/%d.0 Firefox/%d.0",
          static_cast<int>(r.range(12, 16)), firefox, firefox, firefox);
      break;
    case Agent::kSafariMac:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "
                    "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/%d.%d "
                    "Safari/605.1.15",
                    safari, safari_minor);
      break;
    case Agent::kSafariIphone:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_%d like Mac OS X) "
                    "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/%d.%d "
                    "Mobile/15E148 Safari/604.1",
                    safari == 18 ? static_cast<int>(r.range(3, 6)) : 6, safari,
                    safari_minor);
      break;
    case Agent::kSafariIpad:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (iPad; CPU OS 18_%d like Mac OS X) AppleWebKit/605.1.15 "
          "(KHTML, like Gecko) Version/%d.%d Mobile/15E148 Safari/604.1",
          safari == 18 ? static_cast<int>(r.range(3, 6)) : 6, safari,
          safari_minor);
      break;
    case Agent::kChromeIphone:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_6 like Mac OS X) "
                    "AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/%d.0.%d.%d "
                    "Mobile/15E148 Safari/604.1",
                    chrome, static_cast<int>(r.range(7000, 7500)),
                    static_cast<int>(r.range(40, 180)));
      break;
    case Agent::kSamsung:
      std::snprintf(
          b, sizeof b,
          "Mozilla/5.0 (Linux; Android %d; %s) AppleWebKit/537.36 (KHTML, like "
          "Gecko) SamsungBrowser/%d.0 Chrome/%d.0.0.0 Mobile Safari/537.36",
          static_cast<int>(r.range(13, 16)), OneOf(r, kSamsungModels),
          static_cast<int>(r.range(27, 29)), chrome - 8);
      break;
    case Agent::kGooglebot:
      return "Mozilla/5.0 (compatible; Googlebot/2.1; "
             "+http://www.google.com/bot.html)";
    case Agent::kGooglebotMobile:
      std::snprintf(b, sizeof b,
                    "Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) "
                    "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%d.0.%d.%d "
                    "Mobile Safari/537.36 (compatible; Googlebot/2.1; "
                    "+http://www.google.com/bot.html)",
                    chrome, static_cast<int>(r.range(7000, 7500)),
                    static_cast<int>(r.range(40, 180)));
      break;
    case Agent::kBingbot:
      return "Mozilla/5.0 (compatible; bingbot/2.0; "
             "+http://www.bing.com/bingbot.htm)";
    case Agent::kCurl:
      std::snprintf(b, sizeof b, "curl/8.%d.%d",
                    static_cast<int>(r.range(5, 16)),
                    static_cast<int>(r.range(0, 1)));
      break;
    case Agent::kPythonRequests:
      std::snprintf(b, sizeof b, "python-requests/2.%d.%d",
                    static_cast<int>(r.range(31, 32)),
                    static_cast<int>(r.range(0, 4)));
      break;
    case Agent::kGoClient:
      return r.chance(0.7) ? "Go-http-client/1.1" : "Go-http-client/2.0";
    case Agent::kNone:
      return "-";
  }
  // Copies the formatted text out of the stack buffer into the returned string.
  return b;
}

// Bots get addresses from MakeBotIp, their own request mix and an empty referer.
bool IsBot(Agent a) {
  return a == Agent::kGooglebot || a == Agent::kGooglebotMobile ||
         a == Agent::kBingbot;
}
// kNone counts as a tool: its user agent is "-", and it shares the tools' scan and API requests.
bool IsTool(Agent a) {
  return a == Agent::kCurl || a == Agent::kPythonRequests ||
         a == Agent::kGoClient || a == Agent::kNone;
}

// First octets of busy public IPv4 blocks (no private or reserved ranges).
const int kV4First[] = {
    2,   5,   23,  31,  37,  41,  45,  46,  51,  62,  66,  77,  78,  79,  80,
    81,  82,  83,  84,  85,  86,  88,  89,  90,  91,  93,  94,  95,  104, 109,
    112, 117, 121, 136, 141, 151, 152, 157, 162, 176, 177, 178, 181, 185, 186,
    187, 188, 189, 190, 193, 195, 197, 200, 201, 212, 213, 217, 220};
// Prefixes of large IPv6 access networks.
const char* const kV6Prefix[] = {"2a01:cb00", "2a02:8108", "2003:e2",
                                 "2600:1700", "2601:184",  "2607:fb90",
                                 "2804:14c",  "2409:40c0", "2a00:23c5",
                                 "240e:3b0",  "2a02:a210", "2605:a601"};

// 78% of addresses are IPv4. Their last octet is drawn from 1 to 254, so it is never 0 or 255.
std::string MakeIp(Rng& r) {
  char b[64];
  if (r.chance(0.78)) {
    std::snprintf(b, sizeof b, "%d.%d.%d.%d", OneOf(r, kV4First),
                  static_cast<int>(r.range(0, 255)),
                  static_cast<int>(r.range(0, 255)),
                  static_cast<int>(r.range(1, 254)));
  } else {
    // Prefixes are two groups: six more make a full address; some hosts
    // use a short interface identifier written with "::".
    unsigned g[6];
    for (auto& x : g) x = static_cast<unsigned>(r.range(0, 0xffff));
    // 15% of IPv6 addresses use the short form, which ends in "::" and one group of 1 to ff.
    if (r.chance(0.15))
      std::snprintf(b, sizeof b, "%s:%x:%x::%x", OneOf(r, kV6Prefix), g[0],
                    g[1], static_cast<unsigned>(r.range(1, 0xff)));
    else
      std::snprintf(b, sizeof b, "%s:%x:%x:%x:%x:%x:%x", OneOf(r, kV6Prefix),
                    g[0], g[1], g[2], g[3], g[4], g[5]);
  }
  return b;
}

// Addresses of crawlers come from their operators' blocks.
std::string MakeBotIp(Rng& r, Agent a) {
  char b[64];
  // Bingbot and Googlebot addresses come from fixed /24 and /20 style ranges; every other bot
  // agent falls to the second branch.
  if (a == Agent::kBingbot)
    std::snprintf(b, sizeof b, "157.55.39.%d",
                  static_cast<int>(r.range(1, 254)));
  else
    std::snprintf(b, sizeof b, "66.249.%d.%d",
                  static_cast<int>(r.range(64, 79)),
                  static_cast<int>(r.range(1, 254)));
  return b;
}

struct Client {
  std::string ip;
  std::string ua;
  Agent agent;
};

// The draws go in a fixed order (agent, then address, then user agent), which a seeded run depends
// on.
Client MakeClient(Rng& r) {
  Client c;
  c.agent = Pick(r, kAgents);
  c.ip = IsBot(c.agent) ? MakeBotIp(r, c.agent) : MakeIp(r);
  c.ua = MakeUa(r, c.agent);
  return c;
}

enum class Kind { kPage, kAsset, kImage, kApi, kFeed, kScan, kForm };

const char* const kSlugs[] = {
    "hello-world",    "release-notes-2026", "how-we-scaled-our-api",
    "dark-mode",      "ipv6-everywhere",    "caching-done-right",
    "a-year-of-rust", "postmortem-may",     "designing-for-mobile",
    "faster-builds",  "observability-101",  "log-rotation"};
const char* const kWords[] = {
    "camiseta", "zapatillas", "mochila",   "laptop",  "auriculares", "cafe",
    "libro",    "reloj",      "bicicleta", "lampara", "silla",       "teclado"};
const char* const kCategories[] = {"ropa",     "hogar",  "electronica",
                                   "deportes", "libros", "ofertas"};
const char* const kScans[] = {
    "/wp-login.php",
    "/.env",
    "/xmlrpc.php",
    "/wp-admin/setup-config.php",
    "/.git/config",
    "/phpmyadmin/index.php",
    "/cgi-bin/luci/;stok=/locale",
    "/vendor/phpunit/phpunit/src/Util/PHP/eval-stdin.php",
    "/admin/config.php",
    "/boaform/admin/formLogin",
    "/actuator/health",
    "/server-status"};
const char* const kImages[] = {"hero",      "logo",      "banner-otono", "team",
                               "product-1", "product-2", "avatar",       "map",
                               "chart",     "cover"};

struct Request {
  std::string path;
  Kind kind;
};

// For tools, 35% of requests are scans and half of the rest go to the API (32.5% overall). The
// remaining 32.5% fall through to the general mix below. The && lets only tools spend these draws.
Request MakeRequest(Rng& r, Agent a) {
  char b[256];
  if (IsTool(a) && r.chance(0.35)) return {OneOf(r, kScans), Kind::kScan};
  if (IsTool(a) && r.chance(0.5)) {
    std::snprintf(b, sizeof b, "/api/v1/items?limit=%d&offset=%d",
                  10 * static_cast<int>(r.range(1, 10)),
                  static_cast<int>(r.range(0, 50)) * 10);
    return {b, Kind::kApi};
  }
  if (IsBot(a)) {
    // Bots ask for robots.txt or the sitemap in 2 of 6 draws; the other 4 go to the general mix.
    switch (r.below(6)) {
      case 0:
        return {"/robots.txt", Kind::kAsset};
      case 1:
        return {"/sitemap.xml", Kind::kFeed};
      default:
        break;
    }
  }
  // Each case number is worth 1/40, so "/" gets 5/40 (12.5%), images 5/40 and API lists 4/40.
  switch (r.below(40)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return {"/", Kind::kPage};
    case 5:
    case 6:
    case 7:
      std::snprintf(b, sizeof b, "/blog/%s", OneOf(r, kSlugs));
      return {b, Kind::kPage};
    case 8:
    case 9:
    case 10:
      std::snprintf(b, sizeof b, "/productos/%d",
                    static_cast<int>(r.range(1000, 9999)));
      return {b, Kind::kPage};
    case 11:
    case 12:
      std::snprintf(b, sizeof b, "/buscar?q=%s&page=%d", OneOf(r, kWords),
                    static_cast<int>(r.range(1, 5)));
      return {b, Kind::kPage};
    case 13:
      std::snprintf(b, sizeof b, "/categoria/%s?orden=precio&dir=%s",
                    OneOf(r, kCategories), r.chance(0.5) ? "asc" : "desc");
      return {b, Kind::kPage};
    case 14:
    case 15:
    case 16:
    case 17:
      // The multiplier spreads the eight draws 0 to 7 into eight distinct bundle names, the first
      // of them all zeros.
      std::snprintf(b, sizeof b, "/static/js/app.%08x.js",
                    static_cast<unsigned>(r.range(0, 7)) * 0x1f3a5c7u);
      return {b, Kind::kAsset};
    case 18:
    case 19:
    case 20:
      std::snprintf(b, sizeof b, "/static/css/main.%08x.css",
                    static_cast<unsigned>(r.range(0, 3)) * 0x2b4d6e9u);
      return {b, Kind::kAsset};
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
      std::snprintf(b, sizeof b, "/images/%s.%s", OneOf(r, kImages),
                    r.chance(0.6) ? "webp" : "jpg");
      return {b, Kind::kImage};
    case 26:
    case 27:
      return {"/favicon.ico", Kind::kImage};
    case 28:
    case 29:
    case 30:
    case 31:
      std::snprintf(b, sizeof b, "/api/v1/items?limit=%d&offset=%d",
                    10 * static_cast<int>(r.range(1, 5)),
                    static_cast<int>(r.range(0, 20)) * 10);
      return {b, Kind::kApi};
    case 32:
    case 33:
      std::snprintf(b, sizeof b, "/api/v1/users/%d/cart",
                    static_cast<int>(r.range(1, 50000)));
      return {b, Kind::kApi};
    case 34:
      return {"/login", Kind::kForm};
    case 35:
      std::snprintf(b, sizeof b, "/checkout?step=%d",
                    static_cast<int>(r.range(1, 3)));
      return {b, Kind::kForm};
    case 36:
      return {"/feed.xml", Kind::kFeed};
    case 37:
      return {OneOf(r, kScans), Kind::kScan};
    case 38:
      std::snprintf(b, sizeof b, "/fonts/inter-var.woff2?v=%d",
                    static_cast<int>(r.range(3, 4)));
      return {b, Kind::kAsset};
    // Only case 39 is left here, so /healthz is 1 request in 40.
    default:
      return {"/healthz", Kind::kApi};
  }
}

// API calls are 14/20 GET, 3/20 POST, and 1/20 each for PUT, DELETE and OPTIONS. Forms are POST
// 55% of the time, scans 20%, and any other kind is HEAD 3% of the time.
const char* Method(Rng& r, Kind k) {
  if (k == Kind::kForm) return r.chance(0.55) ? "POST" : "GET";
  if (k == Kind::kApi) {
    switch (r.below(20)) {
      case 0:
      case 1:
      case 2:
        return "POST";
      case 3:
        return "PUT";
      case 4:
        return "DELETE";
      case 5:
        return "OPTIONS";
      default:
        return "GET";
    }
  }
  if (k == Kind::kScan) return r.chance(0.8) ? "GET" : "POST";
  return r.chance(0.03) ? "HEAD" : "GET";
}

// Scans get 404 or 403. A POSTed form redirects 70% of the time, returns 200 24% of the time and
// 403 6%. Everything else uses the table, whose weights sum to 10000, so 200 is 80.5%.
int Status(Rng& r, Kind k, std::string_view m) {
  if (k == Kind::kScan) return r.chance(0.8) ? 404 : 403;
  if (m == "POST" && k == Kind::kForm)
    return r.chance(0.7) ? 302 : (r.chance(0.8) ? 200 : 403);
  static const Weighted<int> kStatus[] = {{200, 8050}, {304, 900}, {301, 170},
                                          {302, 160},  {404, 480}, {403, 60},
                                          {500, 80},   {502, 50},  {503, 50}};
  int s = Pick(r, kStatus);
  // A 304 drawn for an API call or for anything but GET becomes 200.
  if (s == 304 && (k == Kind::kApi || m != "GET")) s = 200;
  return s;
}

// HEAD and 304 answers carry no body. Redirects and errors get the size of an error page whatever
// the kind, and a 2xx OPTIONS or DELETE is empty. Only then does the size depend on the kind.
int64_t Size(Rng& r, Kind k, int st, std::string_view m) {
  if (m == "HEAD" || st == 304) return 0;
  switch (st) {
    case 301:
    case 302:
      return r.range(162, 230);
    case 403:
    case 404:
      return r.range(146, 580);
    case 500:
    case 502:
    case 503:
      return r.range(157, 600);
    default:
      break;
  }
  if (m == "OPTIONS" || m == "DELETE") return 0;
  switch (k) {
    case Kind::kPage:
      return r.range(4000, 68000);
    case Kind::kAsset:
      return r.range(800, 320000);
    case Kind::kImage:
      return r.range(1200, 540000);
    case Kind::kApi:
      return r.range(2, 9000);
    case Kind::kFeed:
      return r.range(9000, 60000);
    case Kind::kForm:
      return r.range(1800, 14000);
    case Kind::kScan:
      return r.range(146, 580);
  }
  // Reached only for a value outside the enum, since every kind returns above.
  return 0;
}

const char* const kExternalReferers[] = {
    "https://www.google.com/",
    "https://www.google.es/",
    "https://www.google.com.mx/",
    "https://www.bing.com/",
    "https://duckduckgo.com/",
    "https://t.co/",
    "https://www.facebook.com/",
    "https://news.ycombinator.com/",
    "https://www.reddit.com/",
    "https://l.instagram.com/",
    "android-app://com.google.android.gm/"};
// The site prefix joined to a kPagesForReferer path makes an internal referer.
const char kSite[] = "https://www.ejemplo-tienda.es";

// ---- timestamps -------------------------------------------------------------

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Formats "[03/Nov/2026:10:15:02 +0100]" for a Unix time and UTC offset,
// keeping the last second's text since lines share seconds.
class Stamp {
 public:
  // Formats again only when the second or the offset changes. The view points into buf_ and stays
  // valid only until a call with another time. Shifting by the offset before gmtime_r gives local
  // fields; for example, an offset of -19800 s is -330 minutes and prints as -0530.
  std::string_view at(int64_t unix_seconds, int offset_sec) {
    if (unix_seconds != cached_unix_ || offset_sec != cached_offset_) {
      cached_unix_ = unix_seconds;
      cached_offset_ = offset_sec;
      time_t shifted = static_cast<time_t>(unix_seconds + offset_sec);
      std::tm tm{};
      gmtime_r(&shifted, &tm);
      int off = offset_sec / 60;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      int n = std::snprintf(
          buf_, sizeof buf_, "[%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d]",
          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
          tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
      len_ = n > 0 ? static_cast<size_t>(n) : 0;
    }
    return {buf_, len_};
  }

 private:
  // INT64_MIN, a time never passed in, makes the first call format.
  int64_t cached_unix_ = INT64_MIN;
  int cached_offset_ = 0;
  char buf_[64];
  size_t len_ = 0;
};

// tm_gmtoff holds seconds east of UTC for t in the local zone, daylight saving included.
int LocalOffset(time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

// ---- options
// -----------------------------------------------------------------

struct Options {
  // An empty path is rejected in ParseOptions, so a parsed Options always has one.
  std::string out;
  // 0 means unpaced, and count 0 means no limit; both are checked in main.
  int64_t rate = 20;
  int64_t count = 0;
  // Set only by -seed; its presence is what makes a run deterministic.
  std::optional<uint64_t> seed;
  double malformed = 0.002;
};

const char kUsage[] =
    "Usage: stormtap-loggen -out PATH [options]\n"
    "Appends demo access-log lines (combined format) to PATH.\n"
    "  -out PATH       file to append to (created if missing)\n"
    "  -rate N         lines per second (default 20; 0 = as fast as possible)\n"
    "  -count N        stop after N lines (default 0 = until SIGINT/SIGTERM)\n"
    "  -seed S         deterministic output: fixed start date, seeded content\n"
    "  -malformed F    share of malformed lines, 0 to 1 (default 0.002)\n";

// Rejects empty text, trailing characters and values out of range (errno ERANGE); v is left
// unchanged on failure.
bool ParseInt(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

// Options: -name value, -name=value, and the same with two dashes.
std::optional<Options> ParseOptions(int argc, char** argv, int& status) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      std::fputs(kUsage, stdout);
      status = 0;
      return std::nullopt;
    }
    if (a.size() < 2 || a[0] != '-') {
      std::fprintf(stderr, "stormtap-loggen: unexpected argument %s\n%s",
                   a.c_str(), kUsage);
      status = 2;
      return std::nullopt;
    }
    // Drops one or two leading dashes, so "---rate" leaves "-rate" and is reported as unknown.
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool inline_value = false;
    // "-rate=" gives an empty inline value, which the number check then rejects.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inline_value = true;
    }
    if (name != "out" && name != "rate" && name != "count" && name != "seed" &&
        name != "malformed") {
      std::fprintf(stderr, "stormtap-loggen: unknown option -%s\n%s",
                   name.c_str(), kUsage);
      status = 2;
      return std::nullopt;
    }
    // The next argument is taken as the value even if it starts with a dash, so "-seed -5" sets
    // the seed from -5.
    if (!inline_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "stormtap-loggen: option -%s needs a value\n%s",
                     name.c_str(), kUsage);
        status = 2;
        return std::nullopt;
      }
      value = argv[++i];
    }
    // Options may repeat; each later one overwrites the earlier value.
    bool ok = true;
    int64_t n = 0;
    if (name == "out") {
      o.out = value;
      ok = !value.empty();
    } else if (name == "rate") {
      ok = ParseInt(value, n) && n >= 0;
      o.rate = n;
    } else if (name == "count") {
      ok = ParseInt(value, n) && n >= 0;
      o.count = n;
    } else if (name == "seed") {
      ok = ParseInt(value, n);
      // A negative seed wraps when cast, so -1 becomes 2^64 - 1, which is still a valid seed.
      o.seed = static_cast<uint64_t>(n);
    } else {
      char* end = nullptr;
      double f = std::strtod(value.c_str(), &end);
      // NaN fails both comparisons and is rejected, like text that isn't wholly a number.
      ok = !value.empty() && *end == '\0' && f >= 0 && f <= 1;
      o.malformed = f;
    }
    if (!ok) {
      std::fprintf(stderr, "stormtap-loggen: invalid value %s for -%s\n%s",
                   value.c_str(), name.c_str(), kUsage);
      status = 2;
      return std::nullopt;
    }
  }
  if (o.out.empty()) {
    std::fprintf(stderr, "stormtap-loggen: -out is required\n%s", kUsage);
    status = 2;
    return std::nullopt;
  }
  return o;
}

// ---- the generator
// -------------------------------------------------------------

class Generator {
 public:
  // Without a seed, two 32-bit random_device draws fill the 64-bit seed. The members are set in
  // declaration order, so rng_ is ready before the body uses it. The pool is the first thing
  // drawn, so a seed always yields the same 400 regular visitors.
  explicit Generator(const Options& o)
      : rng_(o.seed ? *o.seed
                    : std::random_device{}() ^
                          (uint64_t{std::random_device{}()} << 32)),
        deterministic_(o.seed.has_value()),
        malformed_(o.malformed) {
    // Regular visitors: a pool that a good share of lines comes from,
    // the first ones most often.
    pool_.reserve(kPool);
    for (size_t i = 0; i < kPool; i++) pool_.push_back(MakeClient(rng_));
    // Seeded runs start at 2026-11-03 10:00:00 +01:00 and advance by gaps
    // averaging one rate interval (50 ms when unpaced).
    clock_ns_ = int64_t{1793696400} * 1000000000;
    // Rate 20 gives a 50,000,000 ns gap. Any rate above 10^9 gives 0, which stops the seeded clock
    // from moving.
    mean_gap_ns_ = o.rate > 0 ? 1000000000 / o.rate : 50000000;
  }

  // Appends one line with its line feed.
  void line(std::string& out) {
    int64_t unix_seconds;
    int offset;
    if (deterministic_) {
      // A uniform gap in [0, 2 * mean] averages the mean; the offset stays fixed at +01:00.
      clock_ns_ += rng_.range(0, 2 * mean_gap_ns_);
      unix_seconds = clock_ns_ / 1000000000;
      offset = 3600;
    } else {
      // Live lines carry wall-clock seconds. The offset is looked up again only when the second
      // changes, so a daylight-saving switch shows up within a second.
      unix_seconds = static_cast<int64_t>(std::time(nullptr));
      if (unix_seconds != last_unix_) {
        last_unix_ = unix_seconds;
        last_offset_ = LocalOffset(static_cast<time_t>(unix_seconds));
      }
      offset = last_offset_;
    }
    // Skipped entirely at 0, so that case spends no draw.
    if (malformed_ > 0 && rng_.chance(malformed_)) {
      BadLine(out, unix_seconds, offset);
      return;
    }
    const Client* c;
    Client fresh;
    // 70% of lines come from the pool. Cubing u pulls indices toward the start: u = 0.5 picks
    // index 50 of 400. Since u < 1, the index stays below kPool.
    if (rng_.chance(0.7)) {
      double u = rng_.unit();
      c = &pool_[static_cast<size_t>(u * u * u * kPool)];
    } else {
      // fresh lives only until line() returns, which is as long as c is used.
      fresh = MakeClient(rng_);
      c = &fresh;
    }
    Request rq = MakeRequest(rng_, c->agent);
    const char* m = Method(rng_, rq.kind);
    int st = Status(rng_, rq.kind, m);
    int64_t sz = Size(rng_, rq.kind, st, m);

    out.append(c->ip).append(" - ");
    // Half of the form posts that redirect carry a user name; the chance is drawn only when the
    // first two conditions hold.
    out.append(rq.kind == Kind::kForm && st == 302 && rng_.chance(0.5)
                   ? "cliente"
                   : "-");
    out.push_back(' ');
    // The stamp view is copied in at once, before any other call to stamp_ can rewrite its buffer.
    out.append(stamp_.at(unix_seconds, offset));
    out.append(" \"").append(m).push_back(' ');
    out.append(rq.path).append(rng_.chance(0.3) ? " HTTP/2.0\" "
                                                : " HTTP/1.1\" ");
    AppendInt(out, st);
    out.push_back(' ');
    // Apache's %b writes "-" for an empty body.
    if (sz == 0 && rng_.chance(0.5))
      out.push_back('-');
    else
      AppendInt(out, sz);
    out.append(" \"");
    referer(out, rq.kind, c->agent);
    out.append("\" \"").append(c->ua).append("\"\n");
  }

 private:
  // The number of regular visitors; MakeClient runs once per entry at construction.
  static constexpr size_t kPool = 400;

  // 24 bytes hold any int64_t in decimal with its sign and the terminator.
  static void AppendInt(std::string& out, int64_t v) {
    char b[24];
    int n = std::snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
    out.append(b, static_cast<size_t>(n));
  }

  // Bots, tools and scans never send a referer. Subresources name a page of the site 85% of the
  // time. Pages have no referer 40% of the time, an external one 35% and an internal one 25%.
  void referer(std::string& out, Kind k, Agent a) {
    if (IsBot(a) || IsTool(a) || k == Kind::kScan) {
      out.push_back('-');
      return;
    }
    double u = rng_.unit();
    if (k == Kind::kAsset || k == Kind::kImage || k == Kind::kApi ||
        k == Kind::kForm) {
      if (u < 0.85) {
        out.append(kSite).append(OneOf(rng_, kPagesForReferer));
      } else {
        out.push_back('-');
      }
      return;
    }
    if (u < 0.4)
      out.push_back('-');
    else if (u < 0.75)
      out.append(OneOf(rng_, kExternalReferers));
    else
      out.append(kSite).append(OneOf(rng_, kPagesForReferer));
  }

  // Lines a follower will not recognise: cut short, from an error log, junk.
  void BadLine(std::string& out, int64_t unix_seconds, int offset) {
    // Each of the four kinds of bad line is equally likely.
    switch (rng_.below(4)) {
      case 0: {
        // A line cut inside its request.
        out.append(MakeIp(rng_))
            .append(" - - ")
            .append(stamp_.at(unix_seconds, offset))
            .append(" \"GET /productos/");
        break;
      }
      // Written in an error-log style, with a slashed date built from the same shifted local time
      // and no brackets or request.
      case 1: {
        time_t t = static_cast<time_t>(unix_seconds + offset);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char b[200];
        std::snprintf(b, sizeof b,
                      "%04d/%02d/%02d %02d:%02d:%02d [error] %d#%d: *%d open() "
                      "\"/var/www/html/favicon.png\" failed "
                      "(2: No such file or directory)",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec,
                      static_cast<int>(rng_.range(1000, 40000)),
                      static_cast<int>(rng_.range(0, 3)),
                      static_cast<int>(rng_.range(1, 900000)));
        out.append(b);
        break;
      }
      case 2:
        // The status field mangled.
        out.append(MakeIp(rng_))
            .append(" - - ")
            .append(stamp_.at(unix_seconds, offset))
            .append(" \"GET / HTTP/1.1\" OK 512");
        break;
      default: {
        // Bytes of no text at all, without line feeds.
        int n = static_cast<int>(rng_.range(8, 40));
        for (int i = 0; i < n; i++) {
          // Bytes are drawn from 1 to 255, so none is NUL, and a line feed becomes '?' so that the
          // junk stays one line.
          char ch = static_cast<char>(rng_.range(1, 255));
          out.push_back(ch == '\n' ? '?' : ch);
        }
        break;
      }
    }
    // Every bad line ends with a line feed, including the cut ones, so the next line starts fresh.
    out.push_back('\n');
  }

  static constexpr const char* kPagesForReferer[] = {"/",
                                                     "/blog/",
                                                     "/productos/4821",
                                                     "/buscar?q=mochila",
                                                     "/categoria/ofertas",
                                                     "/checkout?step=1"};

  // The single source of all random choices, so their order fixes the output of a seeded run.
  Rng rng_;
  bool deterministic_;
  double malformed_;
  std::vector<Client> pool_;
  int64_t clock_ns_ = 0;
  int64_t mean_gap_ns_ = 0;
  // INT64_MIN makes the first live line look up the local offset.
  int64_t last_unix_ = INT64_MIN;
  int last_offset_ = 0;
  // Shared by line() and BadLine() so that lines in the same second reuse one formatted stamp.
  Stamp stamp_;
};

// Loops over partial writes and retries on EINTR, which matters because the handlers are installed
// without SA_RESTART. Any other failure returns false with errno kept for main's message.
bool WriteAll(int fd, const std::string& buf) {
  const char* p = buf.data();
  size_t n = buf.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  auto opts = ParseOptions(argc, argv, status);
  if (!opts) return status;

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a signal cuts the pacing sleep short
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // O_APPEND puts each write at the end of the file even when other writers share it; a new file
  // gets mode 0644.
  int fd = ::open(opts->out.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  0644);
  if (fd < 0) {
    std::fprintf(stderr, "stormtap-loggen: open %s: %s\n", opts->out.c_str(),
                 std::strerror(errno));
    return 1;
  }

  Generator gen(*opts);
  std::string buf;
  int64_t written = 0;
  const int64_t limit = opts->count;
  // A limit of 0 means no limit, so only a signal ends the run.
  auto more = [&] {
    return !stop_requested.load() && (limit == 0 || written < limit);
  };
  int rc = 0;

  // The inner loop stops mid-batch on a signal or at the limit, and the partial batch is still
  // written.
  if (opts->rate == 0) {
    // As fast as possible: many lines per write.
    constexpr size_t kBatch = 256 * 1024;
    // The last line of a batch can overshoot kBatch, so the reserve leaves 4096 bytes of room.
    buf.reserve(kBatch + 4096);
    while (more()) {
      while (buf.size() < kBatch && more()) {
        gen.line(buf);
        written++;
      }
      if (!WriteAll(fd, buf)) {
        rc = 1;
        break;
      }
      buf.clear();
    }
  } else {
    // Paced: line i is due at base + i/rate; whatever is due goes out in one
    // write.
    using Clock = std::chrono::steady_clock;
    const double rate = static_cast<double>(opts->rate);
    auto base = Clock::now();
    auto line_time = [&](int64_t i) {
      return base +
             std::chrono::duration_cast<Clock::duration>(
                 std::chrono::duration<double>(static_cast<double>(i) / rate));
    };
    while (more()) {
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - base).count();
      int64_t due = static_cast<int64_t>(elapsed * rate) + 1;
      // More than a second behind (the process was stopped, the clock
      // stalled): carry on from now instead of writing a burst.
      if (due - written > opts->rate) {
        base = now - (line_time(written) - base);
        due = written + 1;
      }
      // The limit caps the last batch, so exactly count lines are written.
      if (limit > 0 && due > limit) due = limit;
      while (written < due) {
        gen.line(buf);
        written++;
      }
      if (!buf.empty()) {
        if (!WriteAll(fd, buf)) {
          rc = 1;
          break;
        }
        buf.clear();
      }
      // After the final batch the loop ends without sleeping.
      if (!more()) break;
      // The sleep is capped at 200 ms, so a stop is noticed within that time even if no sleep is
      // interrupted.
      auto wait = line_time(written) - Clock::now();
      if (wait > std::chrono::milliseconds(200))
        wait = std::chrono::milliseconds(200);
      // When behind schedule the wait is not positive, and the loop writes again without sleeping.
      if (wait > Clock::duration::zero()) {
        auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1000000000),
                    static_cast<long>(ns % 1000000000)};
        nanosleep(&ts, nullptr);  // EINTR on a signal: the loop sees the flag
      }
    }
  }
  // errno still holds the failure from WriteAll, since nothing runs between the failed write and
  // here.
  if (rc != 0)
    std::fprintf(stderr, "stormtap-loggen: write %s: %s\n", opts->out.c_str(),
                 std::strerror(errno));
  ::close(fd);
  // Returns 1 only when a write failed; a run ended by the count or a signal returns 0.
  return rc;
}
