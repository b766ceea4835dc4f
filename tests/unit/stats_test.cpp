// The statistics document of /api/stats: every member's bytes, and which
// members are present in what order.
#include "api/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stormtap {
namespace {

TEST(StatsDocument, Bytes) {
  StoreStats s;
  s.buffered = 2;
  s.capacity = 50000;
  s.first_seq = 1;
  s.last_seq = 2;
  s.total = 2;
  // The heap figure is given in bytes and shown in mebibytes: 12 × 1048576 + 524288 bytes is 12.5,
  // so "heap_mb" is 12.5. The quote in the second log name is escaped in the output. The store
  // members not set here (served, released, dropped_total, clients) print as 0.
  EXPECT_EQ(
      StatsDocument(12 * 1048576 + 524288, {"/var/log/a.log", "b\"c.log"}, s),
      R"({"heap_mb":12.5,"logs":["/var/log/a.log","b\"c.log"],"store":{"buffered":2,)"
      R"("capacity":50000,"first_seq":1,"last_seq":2,"total":2,"served":0,"released":0,)"
      R"("dropped_total":0,"clients":0},"version":"2026.11.03"})");
  // An exact 3 × 1048576 bytes prints as 3, with no decimal part. An empty log list still gives
  // "logs":[]. Only the first 24 characters are compared.
  EXPECT_EQ(StatsDocument(3 * 1048576, {}, StoreStats{}).substr(0, 24),
            R"({"heap_mb":3,"logs":[],")");
}

// The features' members follow the version, each only when it is on, always
// in the same order.
TEST(StatsDocument, FeatureMembersFollowInTheirOrder) {
  // The document with every store value zero, minus its closing brace, because each feature member
  // is inserted before that brace.
  const std::string head =
      R"({"heap_mb":0,"logs":[],"store":{"buffered":0,"capacity":0,)"
      R"("first_seq":0,"last_seq":0,"total":0,"served":0,"released":0,)"
      R"("dropped_total":0,"clients":0},"version":"2026.11.03")";
  FeatureStats all;
  // A build of 0 seconds renders as the epoch string. An empty files list leaves out any "files"
  // member.
  all.geoip = GeoStats{"GeoLite2-Country", 0, "/g.mmdb", 1, 0, 1, {}};
  // An engaged but empty listener list still yields the syslog member, with "listeners":[].
  all.syslog.emplace();
  // A clock of std::nullopt is written as JSON null rather than being left out.
  all.replay = ReplayStats{2.5, std::nullopt, false};
  all.excluded = 7;
  EXPECT_EQ(
      StatsDocument(0, {}, StoreStats{}, all),
      head +
          R"(,"geoip":{"type":"GeoLite2-Country","build":"1970-01-01T00:00:00Z",)"
          R"("path":"/g.mmdb","lookups":1,"cache_hits":0,"not_found":1})"
          R"(,"syslog":{"listeners":[]})"
          R"(,"replay":{"speed":2.5,"clock":null,"live":false})"
          R"(,"excluded":7})");

  FeatureStats some;
  // Setting excluded to 0 still emits the member, so presence follows whether it is set, not its
  // value.
  some.excluded = 0;
  EXPECT_EQ(StatsDocument(0, {}, StoreStats{}, some),
            head + R"(,"excluded":0})");
  // A timestamp with no offset set is written with the Z suffix.
  Timestamp epoch;
  epoch.unix_seconds = 0;
  some.replay = ReplayStats{1, epoch, true};
  EXPECT_EQ(
      StatsDocument(0, {}, StoreStats{}, some),
      head +
          R"(,"replay":{"speed":1,"clock":"1970-01-01T00:00:00Z","live":true})"
          R"(,"excluded":0})");
  // A default FeatureStats adds nothing, leaving only the closing brace after the version.
  EXPECT_EQ(StatsDocument(0, {}, StoreStats{}, FeatureStats{}), head + "}");
}

// Only the sources that are set are read, each into its member's view.
TEST(StatsSources, ReadsWhatIsSet) {
  // Reading from empty sources must produce exactly the document of the overload that takes no
  // features.
  EXPECT_EQ(StatsDocument(0, {}, StoreStats{}, ReadFeatureStats({})),
            StatsDocument(0, {}, StoreStats{}));

  // The constructor argument 4 is reported as the replay speed. Until ReachedEnd is called, the
  // reading has no clock value and live is false.
  ReplayClock clock(4);
  clock.Register();
  // ReadFeatureStats reads this counter at each call, as the change made further down shows.
  std::atomic<uint64_t> excluded{12};
  const std::vector<std::unique_ptr<SyslogListener>> listeners;
  StatsSources sources;
  sources.replay = &clock;
  sources.excluded = &excluded;
  sources.syslog = &listeners;
  FeatureStats f = ReadFeatureStats(sources);
  // No geoip source is set, so there is no geoip reading.
  EXPECT_FALSE(f.geoip);
  ASSERT_TRUE(f.syslog);
  EXPECT_TRUE(f.syslog->empty());
  ASSERT_TRUE(f.replay);
  EXPECT_EQ(f.replay->speed, 4);
  EXPECT_FALSE(f.replay->clock);
  EXPECT_FALSE(f.replay->live);
  EXPECT_EQ(f.excluded, 12u);

  // After ReachedEnd the next read reports live as true. Reassigning the atomic shows the excluded
  // count is read again, not cached.
  clock.ReachedEnd();
  excluded = 13;
  f = ReadFeatureStats(sources);
  EXPECT_TRUE(f.replay->live);
  EXPECT_EQ(f.excluded, 13u);
}

TEST(StatsMembers, StoreKeysInFieldOrder) {
  StoreStats s;
  s.buffered = 3;
  s.capacity = 50000;
  s.first_seq = 8;
  s.last_seq = 10;
  s.total = 10;
  s.served = 7;
  s.released = 2;
  s.dropped_total = 5;
  s.clients = 0;
  std::string out;
  AppendStats(out, s);
  EXPECT_EQ(
      out,
      R"({"buffered":3,"capacity":50000,"first_seq":8,"last_seq":10,"total":10,)"
      R"("served":7,"released":2,"dropped_total":5,"clients":0})");
}

TEST(StatsMembers, Geoip) {
  // One file: the same member whether or not files lists it.
  const GeoFileStats city{"GeoLite2-City", 1793664000,
                          "/var/lib/GeoIP/City.mmdb"};
  // The files list is empty in one pass and holds only the same file in the other. Both must give
  // identical bytes, with no "files" array.
  for (const std::vector<GeoFileStats>& files :
       {std::vector<GeoFileStats>{}, std::vector<GeoFileStats>{city}}) {
    GeoStats s{"GeoLite2-City",
               1793664000,
               "/var/lib/GeoIP/City.mmdb",
               10,
               7,
               2,
               files};
    std::string out;
    AppendGeoStatsMember(out, s);
    // 1793664000 seconds is a whole number of days, so the build renders as midnight UTC with no
    // fractional part.
    EXPECT_EQ(
        out,
        R"("geoip":{"type":"GeoLite2-City","build":"2026-11-03T00:00:00Z",)"
        R"("path":"/var/lib/GeoIP/City.mmdb","lookups":10,"cache_hits":7,"not_found":2})");
  }
  // Several: the first file's description as before, then every file.
  GeoStats s{"GeoLite2-City",
             1793664000,
             "/var/lib/GeoIP/City.mmdb",
             10,
             7,
             2,
             {city, {"City-IPv6", 0, "/g/v6.mmdb"}}};
  // With two files, "files" follows not_found. Each entry carries only type, build and path, and
  // the second file's build of 0 renders as the epoch.
  std::string out;
  AppendGeoStatsMember(out, s);
  EXPECT_EQ(
      out,
      R"("geoip":{"type":"GeoLite2-City","build":"2026-11-03T00:00:00Z",)"
      R"("path":"/var/lib/GeoIP/City.mmdb","lookups":10,"cache_hits":7,"not_found":2,)"
      R"("files":[{"type":"GeoLite2-City","build":"2026-11-03T00:00:00Z","path":"/var/lib/GeoIP/City.mmdb"},)"
      R"({"type":"City-IPv6","build":"1970-01-01T00:00:00Z","path":"/g/v6.mmdb"}]})");
}

TEST(StatsMembers, Syslog) {
  // Counters left unset print as 0, a listener without senders gets "senders":[], and each
  // listener lists all six counters in a fixed order.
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
  AppendSyslogMember(out, {udp, tcp});
  EXPECT_EQ(
      out,
      R"("syslog":{"listeners":[)"
      R"({"listen":"udp://127.0.0.1:5140","received":12,"unrecognised":2,"too_long":0,"kernel_drops":7,"connections":0,)"
      R"("senders":[{"host":"web1","messages":9},{"host":"10.0.0.2","messages":1}]},)"
      R"({"listen":"tcp://[::1]:601","received":0,"unrecognised":0,"too_long":1,"kernel_drops":0,"connections":3,"senders":[]}]})");
}

// An input waiting, without lines, and one followed with lines.
std::vector<InputReading> TwoInputs() {
  Timestamp t0;
  t0.unix_seconds = 1797498000;  // 2026-12-17T09:00:00Z
  InputReading waiting;
  // kind and phase are left at their defaults, which the expected output shows as "file" and
  // "waiting". The embedded quotes test escaping in both source and reason.
  waiting.source = "/var/log/\"a\".log";
  waiting.reason = "open /var/log/\"a\".log: permission denied";
  waiting.since = t0;
  InputReading syslog;
  syslog.kind = InputKind::kSyslog;
  syslog.source = "udp://127.0.0.1:5140";
  syslog.phase = InputPhase::kFollowing;
  syslog.since = t0;
  // An offset of 3600 seconds shows the same instant as local time, 10:00:00+01:00, instead of
  // 09:00:00Z.
  syslog.since.offset = 3600;
  syslog.lines = 12;
  syslog.unrecognised = 2;
  Timestamp last = t0;
  last.unix_seconds += 65;
  // Adding 65 seconds and 500000000 ns renders as 09:01:05.5Z, with the fraction's trailing zeros
  // dropped.
  last.nsec = 500000000;
  syslog.last_line = last;
  return {waiting, syslog};
}

TEST(StatsMembers, Inputs) {
  std::string out;
  AppendInputsMember(out, TwoInputs());
  EXPECT_EQ(
      out,
      R"("inputs":[{"source":"/var/log/\"a\".log","kind":"file","state":"waiting",)"
      R"("reason":"open /var/log/\"a\".log: permission denied","since":"2026-12-17T09:00:00Z",)"
      R"("lines":0,"unrecognised":0,"last_line":null},)"
      R"({"source":"udp://127.0.0.1:5140","kind":"syslog","state":"following","reason":null,)"
      R"("since":"2026-12-17T10:00:00+01:00","lines":12,"unrecognised":2,)"
      R"("last_line":"2026-12-17T09:01:05.5Z"}])");
  out.clear();
  // An empty input list still produces the member, as an empty array.
  AppendInputsMember(out, {});
  EXPECT_EQ(out, R"("inputs":[])");
}

// The inputs member comes right after the version, before the features.
TEST(StatsDocument, InputsFollowTheVersion) {
  FeatureStats f;
  // An empty but set inputs vector is still emitted. Matching with find checks only that inputs
  // sits between version and excluded.
  f.inputs = std::vector<InputReading>{};
  f.excluded = 3;
  const std::string doc = StatsDocument(0, {}, StoreStats{}, f);
  EXPECT_NE(doc.find(R"("version":"2026.11.03","inputs":[],"excluded":3})"),
            std::string::npos)
      << doc;
}

TEST(ReadinessDocument, ListsOnlyTheWaitingInputs) {
  std::vector<InputReading> inputs = TwoInputs();
  const std::string waiting = ReadinessDocument(inputs);
  // rfind with a start position of 0 is a starts-with test: the document must open with the
  // waiting file's entry.
  EXPECT_EQ(
      waiting.rfind(
          R"({"ready":false,"waiting":[{"source":"/var/log/\"a\".log",)", 0),
      0u)
      << waiting;
  // The following syslog input must not appear among the waiting entries.
  EXPECT_EQ(waiting.find("udp://"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.substr(waiting.size() - 3), "}]}");
  // A finished input no longer counts as waiting, so with no waiting inputs left the document
  // reports ready.
  inputs[0].phase = InputPhase::kFinished;  // done is not waiting
  EXPECT_EQ(ReadinessDocument(inputs), R"({"ready":true,"waiting":[]})");
  // No inputs at all also means ready, with an empty waiting list.
  EXPECT_EQ(ReadinessDocument({}), R"({"ready":true,"waiting":[]})");
}

}  // namespace
}  // namespace stormtap
