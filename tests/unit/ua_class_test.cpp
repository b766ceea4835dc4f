#include "store/ua_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stormtap {
namespace {

TEST(UaClass, FollowsThePageRules) {
  struct Case {
    const char* ua;
    UaClass want;
  } cases[] = {
      {"", UaClass::kNone},
      // Known crawlers win over the browser they pretend to be, as whole
      // words in any case.
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/"
       "bot.html)",
       UaClass::kBot},
      {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; "
       "GPTBot/1.0) Chrome/120.0 Safari/537.36",
       UaClass::kBot},
      {"BINGBOT/2.0", UaClass::kBot},
      // Not a whole word: "xgooglebot" is not Googlebot, but the unknown
      // robot rule still sees a word with "bot".
      {"xgooglebotx/1", UaClass::kBot},
      // Tools only at the start, any case; Dalvik is no script.
      {"curl/8.5.0", UaClass::kScript},
      {"PYTHON-REQUESTS/2.31", UaClass::kScript},
      {"Go-http-client/1.1", UaClass::kScript},
      {"Mozilla/5.0 curl/8", UaClass::kOther},
      {"Dalvik/2.1.0 (Linux; U; Android 13)", UaClass::kOther},
      // Browsers built on Chrome before Chrome, Chrome before Safari.
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
       "like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0",
       UaClass::kEdge},
      {"Mozilla/5.0 (Linux; Android 10) Chrome/120 Mobile Safari/537.36 "
       "EdgA/120.0",
       UaClass::kEdge},
      {"Mozilla/5.0 Chrome/120.0 Safari/537.36 OPR/106.0", UaClass::kOpera},
      {"Mozilla/5.0 (Linux; Android 13; SM-S918B) SamsungBrowser/23.0 "
       "Chrome/115.0 Mobile Safari/537.36",
       UaClass::kSamsung},
      {"Mozilla/5.0 Chrome/120 YaBrowser/24.1 Safari/537.36", UaClass::kYandex},
      {"Mozilla/5.0 Chrome/120 Safari/537.36 Vivaldi/6.5", UaClass::kVivaldi},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
       UaClass::kFirefox},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) FxiOS/121.0 "
       "Mobile/15E148 Safari/605.1.15",
       UaClass::kFirefox},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) CriOS/120.0 "
       "Mobile Safari/604.1",
       UaClass::kChrome},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 "
       "(KHTML, like Gecko) Version/17.2 Safari/605.1.15",
       UaClass::kSafari},
      // "Version/" needs a digit and a later "Safari"; "Chrome/" a digit.
      {"Mozilla/5.0 Version/x Safari/605", UaClass::kOther},
      {"Mozilla/5.0 Safari/605 Version/17", UaClass::kOther},
      {"Mozilla/5.0 Chrome/ Safari/537.36", UaClass::kOther},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", UaClass::kIe},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:11.0) like Gecko",
       UaClass::kIe},
      {"Mozilla/5.0 (Windows NT 6.1; Trident/7.0; rv:x) like Gecko",
       UaClass::kOther},
      // An unknown robot only after the browsers.
      {"MyCrawler/1.0", UaClass::kBot},
      {"Mozilla/5.0 Chrome/120 SiteSpider/1", UaClass::kChrome},
      {"Mozilla/5.0 (Windows NT 10.0)", UaClass::kOther},
      {"something", UaClass::kOther},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ClassifyUserAgent(tc.ua), tc.want) << tc.ua;
  }
}

// The cache answers what the rules answer, whether an agent is met again,
// displaced by another in its slot, or too long to be kept.
TEST(UaClass, CacheAnswersAsTheRules) {
  std::vector<std::string> agents = {
      "",
      "curl/8.5.0",
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 Chrome/120.0 Safari/537.36 OPR/106.0",
      "Mozilla/5.0 (compatible; Googlebot/2.1)",
      "Mozilla/5.0 Chrome/120 " + std::string(UaClassCache::kMaxLength, 'x'),
  };
  // More agents than slots, so that some share a slot and push each other
  // out; every one a different class from its neighbours.
  for (size_t i = 0; i < 3 * UaClassCache::kSlots; ++i) {
    agents.push_back(i % 3 == 0   ? "Bot" + std::to_string(i)
                     : i % 3 == 1 ? "Mozilla/5.0 Chrome/" + std::to_string(i)
                                  : "Mozilla/5.0 Firefox/" + std::to_string(i));
  }
  UaClassCache cache;
  for (int round = 0; round < 3; ++round) {
    for (const std::string& ua : agents) {
      ASSERT_EQ(cache.Classify(ua), ClassifyUserAgent(ua)) << ua;
    }
  }
}

TEST(UaClass, Names) {
  EXPECT_EQ(UaClassName(UaClass::kNone), "");
  EXPECT_EQ(UaClassName(UaClass::kBot), "bot");
  EXPECT_EQ(UaClassName(UaClass::kScript), "script");
  EXPECT_EQ(UaClassName(UaClass::kIe), "ie");
}

}  // namespace
}  // namespace stormtap
