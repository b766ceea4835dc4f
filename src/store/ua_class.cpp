#include "store/ua_class.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>

namespace stormtap {

namespace {

constexpr std::array<std::string_view, kUaClassCount> kNames = {
    "",       "other",   "bot",     "script", "edge",   "opera", "samsung",
    "yandex", "vivaldi", "firefox", "chrome", "safari", "ie",
};

// Crawlers known by name (in lower case), found as whole words in any case.
constexpr std::string_view kBots[] = {
    "googlebot",   "bingbot",     "yandexbot",
    "baiduspider", "duckduckbot", "ahrefsbot",
    "semrushbot",  "applebot",    "facebookexternalhit",
    "twitterbot",  "gptbot",      "claudebot",
    "petalbot",    "mj12bot",     "dotbot",
    "bytespider",  "uptimerobot", "dataforseobot",
};

// Tools and libraries (in lower case), found at the start in any case. Dalvik
// is Android's own client: the page names the system, not a script.
constexpr std::string_view kTools[] = {
    "curl",           "wget",    "python-requests",
    "python-urllib",  "aiohttp", "go-http-client",
    "postmanruntime", "okhttp",  "axios",
    "node-fetch",     "undici",  "java",
    "libwww-perl",    "httpie",  "apache-httpclient",
    "scrapy",
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool Word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// `word` (lower case) in `lower` (the user agent in lower case) with no word
// character either side.
bool HasWholeWord(std::string_view lower, std::string_view word) {
  for (size_t at = lower.find(word); at != std::string_view::npos;
       at = lower.find(word, at + 1)) {
    if (at > 0 && Word(lower[at - 1])) continue;
    const size_t end = at + word.size();
    if (end < lower.size() && Word(lower[end])) continue;
    return true;
  }
  return false;
}

// `name` followed by `sep` and a digit, somewhere in ua (case as written).
bool HasVersioned(std::string_view ua, std::string_view name, char sep = '/') {
  for (size_t at = ua.find(name); at != std::string_view::npos;
       at = ua.find(name, at + 1)) {
    const size_t slash = at + name.size();
    if (slash + 1 < ua.size() && ua[slash] == sep && Digit(ua[slash + 1]))
      return true;
  }
  return false;
}

// `first` followed, anywhere later, by `second` and a digit.
bool HasThenDigit(std::string_view ua, std::string_view first,
                  std::string_view second) {
  const size_t at = ua.find(first);
  if (at == std::string_view::npos) return false;
  for (size_t p = ua.find(second, at + first.size());
       p != std::string_view::npos; p = ua.find(second, p + 1)) {
    if (p + second.size() < ua.size() && Digit(ua[p + second.size()]))
      return true;
  }
  return false;
}

// "Version/" and a digit, with "Safari" somewhere after it.
bool IsSafari(std::string_view ua) {
  for (size_t at = ua.find("Version/"); at != std::string_view::npos;
       at = ua.find("Version/", at + 1)) {
    if (at + 8 < ua.size() && Digit(ua[at + 8]) &&
        ua.find("Safari", at + 9) != std::string_view::npos)
      return true;
  }
  return false;
}

bool HasRobotWord(std::string_view lower) {
  return lower.find("bot") != std::string_view::npos ||
         lower.find("crawl") != std::string_view::npos ||
         lower.find("spider") != std::string_view::npos ||
         lower.find("slurp") != std::string_view::npos;
}

}  // namespace

UaClass ClassifyUserAgent(std::string_view ua) {
  if (ua.empty()) return UaClass::kNone;
  // The rules that ignore case look at a lower-case copy, made once.
  thread_local std::string lowered;
  lowered.assign(ua);
  for (char& c : lowered) c = Lower(c);
  const std::string_view lower = lowered;
  for (const std::string_view bot : kBots)
    if (HasWholeWord(lower, bot)) return UaClass::kBot;
  for (const std::string_view tool : kTools)
    if (lower.starts_with(tool)) return UaClass::kScript;
  if (lower.starts_with("dalvik")) return UaClass::kOther;
  if (HasVersioned(ua, "Edg") || HasVersioned(ua, "Edge") ||
      HasVersioned(ua, "EdgA") || HasVersioned(ua, "EdgiOS"))
    return UaClass::kEdge;
  if (HasVersioned(ua, "OPR") || HasVersioned(ua, "OPX") ||
      HasVersioned(ua, "Opera"))
    return UaClass::kOpera;
  if (HasVersioned(ua, "SamsungBrowser")) return UaClass::kSamsung;
  if (HasVersioned(ua, "YaBrowser")) return UaClass::kYandex;
  if (HasVersioned(ua, "Vivaldi")) return UaClass::kVivaldi;
  if (HasVersioned(ua, "Firefox") || HasVersioned(ua, "FxiOS"))
    return UaClass::kFirefox;
  if (HasVersioned(ua, "CriOS") || HasVersioned(ua, "Chrome"))
    return UaClass::kChrome;
  if (IsSafari(ua)) return UaClass::kSafari;
  if (HasVersioned(ua, "MSIE", ' ') || HasThenDigit(ua, "Trident/", "rv:"))
    return UaClass::kIe;
  if (HasRobotWord(lower)) return UaClass::kBot;
  return UaClass::kOther;
}

UaClass UaClassCache::Classify(std::string_view ua) {
  if (ua.empty() || ua.size() > kMaxLength) return ClassifyUserAgent(ua);
  Slot& slot = slots_[std::hash<std::string_view>{}(ua) % kSlots];
  // An empty slot never matches: empty agents do not come this far.
  if (slot.ua != ua) {
    slot.ua.assign(ua);
    slot.ua_class = ClassifyUserAgent(ua);
  }
  return slot.ua_class;
}

std::string_view UaClassName(UaClass c) {
  const auto i = static_cast<size_t>(c);
  return i < kNames.size() ? kNames[i] : std::string_view("other");
}

}  // namespace stormtap
