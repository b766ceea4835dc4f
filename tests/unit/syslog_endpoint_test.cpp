#include "base/syslog_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace stormtap {
namespace {

using Transport = SyslogEndpoint::Transport;

TEST(ParseSyslogList, Forms) {
  struct Case {
    const char* value;
    // A nullopt here means the whole value is rejected, even when other items in it parse.
    std::optional<std::vector<SyslogEndpoint>> want;
  };
  const std::vector<Case> cases = {
      {"", std::vector<SyslogEndpoint>{}},
      {" , ,", std::vector<SyslogEndpoint>{}},
      {"udp://127.0.0.1:5140",
       std::vector<SyslogEndpoint>{{Transport::kUdp, "127.0.0.1", 5140}}},
      {" tcp://[::1]:601 , udp://:514,",
       std::vector<SyslogEndpoint>{{Transport::kTcp, "::1", 601},
                                   {Transport::kUdp, "", 514}}},
      {"tcp://localhost:0",
       std::vector<SyslogEndpoint>{{Transport::kTcp, "localhost", 0}}},
      {"tcp://127.0.0.1:65535",
       std::vector<SyslogEndpoint>{{Transport::kTcp, "127.0.0.1", 65535}}},
      {"tcp://127.0.0.1:65536", std::nullopt},
      {"tcp://127.0.0.1:-1", std::nullopt},
      {"tcp://127.0.0.1:", std::nullopt},
      {"tcp://127.0.0.1", std::nullopt},
      {"127.0.0.1:514", std::nullopt},
      {"unix:///dev/log", std::nullopt},
      {"UDP://127.0.0.1:514", std::nullopt},
      {"udp://::1:514", std::nullopt},
      {"udp://[127.0.0.1]:514", std::nullopt},
      {"udp://[::1:514", std::nullopt},
      {"udp://127.0.0.1:514/x", std::nullopt},
      {"udp://127.0.0.1:514,bad", std::nullopt},
  };
  for (const Case& c : cases) {
    // Tags any failure with the input string, so the failing case in the loop is named.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseSyslogList(c.value), c.want);
  }
}

// The IPv6 host gets its brackets back, and an empty host prints as nothing between "//" and ":".
TEST(SyslogEndpointText, AsTheListWritesIt) {
  EXPECT_EQ(SyslogEndpointText({Transport::kUdp, "127.0.0.1", 5140}),
            "udp://127.0.0.1:5140");
  EXPECT_EQ(SyslogEndpointText({Transport::kTcp, "::1", 601}),
            "tcp://[::1]:601");
  EXPECT_EQ(SyslogEndpointText({Transport::kUdp, "", 514}), "udp://:514");
}

}  // namespace
}  // namespace stormtap
