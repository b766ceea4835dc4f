// The stored record's encoding: members in order, optional ones left out,
// the bound the store writes into.
#include "store/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "base/time.h"
#include "unit/test_lines.h"

namespace stormtap {
namespace {

TEST(Record, FullAndEmptyOptionalFields) {
  Conn c;
  c.ip = "203.0.113.7";
  c.time = At(2025, 6, 14, 10, 15, 2, 0, 7200);
  c.method = "GET";
  c.path = "/a?b=1&c=2";
  c.status = 200;
  c.bytes = 5120;
  c.ua = "ExampleBot/1.0";
  std::string out;
  AppendConn(out, c);
  EXPECT_EQ(
      out,
      R"({"ip":"203.0.113.7","time":"2025-06-14T10:15:02+02:00","method":"GET",)"
      R"("path":"/a?b=1\u0026c=2","status":200,"bytes":5120,"ua":"ExampleBot/1.0"})");

  c.method.clear();
  c.path.clear();
  c.ua.clear();
  c.status = 400;
  c.bytes = -1;
  out.clear();
  AppendConn(out, c);
  EXPECT_EQ(
      out,
      R"({"ip":"203.0.113.7","time":"2025-06-14T10:15:02+02:00","status":400,"bytes":-1})");
}

// Members a record gains later and the sending host close the object; texts
// that escape to six bytes each, at their longest, still fit the bound the
// store writes into.
TEST(Record, LaterMembersAndTheLongestEscapesFitTheBound) {
  Conn c;
  c.ip = "192.0.2.1";
  c.time = At(2025, 6, 14, 10, 15, 2, 0, 0);
  c.status = 200;
  c.bytes = 1;
  c.host = "web-1";
  ConnView v = ViewOf(c);
  v.extra_members = R"(,"geo":{"cc":"ES"})";
  std::string out;
  AppendConn(out, v);
  EXPECT_EQ(out,
            R"({"ip":"192.0.2.1","time":"2025-06-14T10:15:02Z","status":200,)"
            R"("bytes":1,"geo":{"cc":"ES"},"host":"web-1"})");

  const std::string controls(40, '\x01');
  c.ip = c.method = c.path = c.ua = c.host = controls;
  c.time = At(-5, 1, 1, 0, 0, 0, 999999999, -86399);
  c.status = std::numeric_limits<int32_t>::min();
  c.bytes = std::numeric_limits<int64_t>::min();
  v = ViewOf(c);
  v.extra_members = R"(,"geo":null)";
  const size_t bound = ConnJsonBound(v);
  std::string room(bound, '#');
  const size_t written =
      static_cast<size_t>(WriteConn(room.data(), v) - room.data());
  EXPECT_LE(written, bound);
  out.clear();
  AppendConn(out, v);
  EXPECT_EQ(room.substr(0, written), out);
  EXPECT_NE(out.find(R"("host":"\u0001)"), std::string::npos);
}

TEST(Record, HostMemberIsEscapedLikeEveryString) {
  Conn c;
  c.ip = "1.2.3.4";
  c.host = "web<1>\"";
  std::string out;
  AppendConn(out, c);
  EXPECT_TRUE(out.ends_with(R"(,"host":"web\u003c1\u003e\""})")) << out;
}

}  // namespace
}  // namespace stormtap
