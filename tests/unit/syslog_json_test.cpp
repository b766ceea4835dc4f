/*
 * Checks, by exact text, the JSON written for a connection's host member and for the syslog
 * listeners' statistics.
 */
#include "api/syslog_json.h"

#include <gtest/gtest.h>

#include <string>

#include "api/json.h"

namespace stormtap {
namespace {

TEST(SyslogJson, HostMemberIsEscapedLikeEveryString) {
  Conn c;
  c.ip = "1.2.3.4";
  c.host = "web<1>\"";
  std::string out;
  AppendConn(out, c);
  EXPECT_TRUE(out.ends_with(R"(,"host":"web\u003c1\u003e\""})")) << out;
}

TEST(SyslogJson, StatsMemberBytes) {
  SyslogListenerStats udp;
  udp.listen = "udp://127.0.0.1:5140";
  udp.received = 12;
  udp.unrecognised = 2;
  udp.kernel_drops = 7;
  udp.senders = {{"web1", 9}, {"10.0.0.2", 1}};
  SyslogListenerStats tcp;
  tcp.listen = "tcp://[::1]:601";
  tcp.too_long = 1;
  tcp.connections = 3;
  std::string out;
  // Fields left unset print as 0 and an empty sender list as []. Listeners and senders keep the
  // order they were given in.
  AppendSyslogMember(out, {udp, tcp});
  EXPECT_EQ(
      out,
      R"("syslog":{"listeners":[)"
      R"({"listen":"udp://127.0.0.1:5140","received":12,"unrecognised":2,"too_long":0,"kernel_drops":7,"connections":0,)"
      R"("senders":[{"host":"web1","messages":9},{"host":"10.0.0.2","messages":1}]},)"
      R"({"listen":"tcp://[::1]:601","received":0,"unrecognised":0,"too_long":1,"kernel_drops":0,"connections":3,"senders":[]}]})");
}

}  // namespace
}  // namespace stormtap
