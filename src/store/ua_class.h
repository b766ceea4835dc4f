// The class of a user agent, as few bits as a record can keep: the browser
// family, a known crawler ("bot") or a tool or library ("script"). The rules
// are the page's own (web/src/ua.js), reduced to the family, so the page and
// the server never disagree on what a user agent is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace stormtap {

enum class UaClass : uint8_t {
  kNone = 0,  // no user agent
  kOther,     // nothing known: an app, a system alone, an unknown word
  kBot,
  kScript,
  kEdge,
  kOpera,
  kSamsung,
  kYandex,
  kVivaldi,
  kFirefox,
  kChrome,
  kSafari,
  kIe,
};
inline constexpr int kUaClassCount = 13;

// The class of one user agent, checked in the page's order: a known crawler
// as a whole word anywhere, then a tool at the start, then the browsers (the
// ones built on Chrome before Chrome, Chrome before Safari), then any word
// with "bot", "crawl", "spider" or "slurp" in it. Pure and allocation free.
UaClass ClassifyUserAgent(std::string_view ua);

// The classes of the user agents met last, so that traffic where the same
// few hundred agents repeat (as it does) classifies each of them once: a
// direct-mapped table of kSlots, each keeping one agent of at most
// kMaxLength bytes (longer ones are classified every time), so its memory
// has a fixed bound. Not shared between threads: one per ingesting thread.
class UaClassCache {
 public:
  static constexpr size_t kSlots = 512;
  static constexpr size_t kMaxLength = 512;

  // What ClassifyUserAgent(ua) returns.
  UaClass Classify(std::string_view ua);

 private:
  struct Slot {
    std::string ua;
    UaClass ua_class = UaClass::kNone;
  };
  std::array<Slot, kSlots> slots_;
};

// The class's name as records and filters write it ("bot", "chrome"...);
// empty for kNone.
std::string_view UaClassName(UaClass c);

}  // namespace stormtap
