#include "ingest/geoip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace stormtap {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot =
    fs::path(__FILE__).parent_path().parent_path().parent_path();

fs::path* built_dir = nullptr;

// Databases built once from tests/data/geoip/*.json by the format's own
// writer, and a fresh temporary directory per test to put them in.
class GeoDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/stormtap-geoip-built-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    built_dir = new fs::path(tmpl);
    std::string cmd =
        "perl '" + (kRoot / "tools/make-geoip-db.pl").string() + "'";
    for (const char* name : {"city", "city-v2", "city-v4", "city-v6", "country",
                             "flat-city", "flat-country"}) {
      cmd += " '" + (kRoot / "tests/data/geoip" / name).string() + ".json' '" +
             (*built_dir / name).string() + ".mmdb'";
    }
    // The city database with its records overwritten, its tree and
    // description intact.
    cmd += " -damaged '" + (kRoot / "tests/data/geoip/city.json").string() +
           "' '" + (*built_dir / "damaged.mmdb").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*built_dir);
    delete built_dir;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/stormtap-geoip-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    SetLogFd(STDERR_FILENO);
    fs::remove_all(dir_);
  }

  // Copies the database NAME into the test's directory as FILE (NAME.mmdb by
  // default) and returns its path.
  std::string Build(const std::string& name, const std::string& file = "") {
    const fs::path out = dir_ / (file.empty() ? name + ".mmdb" : file);
    fs::copy_file(*built_dir / (name + ".mmdb"), out,
                  fs::copy_options::overwrite_existing);
    return out.string();
  }

  // Puts `from` in place of `to` the way update tools do: rename.
  static void Replace(const std::string& from, const std::string& to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

// The member AppendLocation writes for an address, or "none".
std::string Where(GeoLocator& geo, std::string_view ip) {
  std::string out;
  const bool found = geo.AppendLocation(ip, out);
  EXPECT_EQ(found, !out.empty()) << ip;
  return found ? out : "none";
}

// The country code in the member for an address, or "none".
std::string Cc(GeoLocator& geo, std::string_view ip) {
  const std::string w = Where(geo, ip);
  const size_t at = w.find(R"("cc":")");
  return at == std::string::npos ? "none" : w.substr(at + 6, 2);
}

std::unique_ptr<GeoLocator> MustOpen(const std::string& path,
                                     GeoLocator::Options o = {}) {
  absl::StatusOr<std::unique_ptr<GeoLocator>> geo = GeoLocator::Open(path, o);
  EXPECT_TRUE(geo.ok()) << geo.status();
  return geo.ok() ? *std::move(geo) : nullptr;
}

TEST(GeoJsonTest, Member) {
  GeoInfo full{"ES", "Spain", "Madrid", true, 40.4165, -3.7026};
  GeoInfo only_cc;
  only_cc.cc = "FR";
  GeoInfo located;
  located.cc = "US";
  located.has_location = true;
  located.lat = 10;
  located.lon = -0.5;
  GeoInfo odd_names;
  odd_names.city = "S\xC3\xA3o \"Paulo\"</";
  struct Case {
    GeoInfo g;
    std::string want;
  };
  const Case cases[] = {
      {full,
       R"(,"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026})"},
      {only_cc, R"(,"geo":{"cc":"FR"})"},
      {located, R"(,"geo":{"cc":"US","lat":10,"lon":-0.5})"},
      {odd_names, R"(,"geo":{"city":"São \"Paulo\"\u003c/"})"},
  };
  for (const Case& c : cases) {
    std::string out = "{\"ip\":\"x\"";
    AppendGeoMember(out, c.g);
    EXPECT_EQ(out, "{\"ip\":\"x\"" + c.want);
  }
}

TEST(CountryPointTest, TableFromTimeZones) {
  // Spain's principal zone is Europe/Madrid (+4024-00341).
  ASSERT_TRUE(CountryPoint("ES"));
  EXPECT_DOUBLE_EQ(CountryPoint("ES")->lat, 40.4);
  EXPECT_DOUBLE_EQ(CountryPoint("ES")->lon, -3.6833);
  // Countries whose first zone is an outlying place get their main one.
  EXPECT_NEAR(CountryPoint("AU")->lon, 151.2, 0.1);  // Sydney, not Lord Howe
  EXPECT_NEAR(CountryPoint("RU")->lon, 37.6, 0.1);   // Moscow, not Kaliningrad
  // Every zone.tab country, first and last included: the table is sorted.
  for (const char* cc : {"AD", "OM", "US", "ZW"})
    EXPECT_TRUE(CountryPoint(cc)) << cc;
  for (const char* cc : {"", "EU", "XK", "es", "ESP"})
    EXPECT_FALSE(CountryPoint(cc)) << cc;
}

TEST_F(GeoDbTest, LookupsInEveryLayout) {
  const std::string madrid =
      R"(,"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026})";
  const std::string new_york =
      R"(,"geo":{"cc":"US","country":"United States","city":"New York","lat":40.7128,"lon":-74.006})";
  struct Case {
    const char* db;
    const char* ip;
    std::string want;
  };
  const Case cases[] = {
      {"city", "203.0.113.7", madrid},
      {"city", "::ffff:203.0.113.7", madrid},
      {"city", "2001:db8:1::5", new_york},
      {"city", "2001:db8:1:ffff:ffff:ffff:ffff:ffff", new_york},
      {"city", "2001:db8:2::1",
       R"(,"geo":{"cc":"BR","country":"Brazil","city":"São Paulo","lat":-23.5475,"lon":-46.6361})"},
      {"city", "198.51.100.1",
       R"(,"geo":{"cc":"JP","country":"Japan","city":"Tokyo","lat":35.6895,"lon":139.6917})"},
      // A record with a country and no coordinates: the country's point.
      {"city", "198.51.100.200",
       R"(,"geo":{"cc":"FR","country":"France","lat":48.8667,"lon":2.3333})"},
      // A record with none of the members: as good as not found.
      {"city", "192.0.2.1", "none"},
      {"city", "198.18.0.1", "none"},
      {"city", "2001:db8:3::1", "none"},
      {"city", "::ffff:198.18.0.1", "none"},
      {"city", "web1.example.com", "none"},
      {"country", "203.0.113.7",
       R"(,"geo":{"cc":"ES","country":"Spain","lat":40.4,"lon":-3.6833})"},
      {"country", "2001:db8:1::1",
       R"(,"geo":{"cc":"US","country":"United States","lat":40.7142,"lon":-74.0064})"},
      {"flat-city", "203.0.113.7",
       R"(,"geo":{"cc":"ES","city":"Madrid","lat":40.4165,"lon":-3.7026})"},
      {"flat-city", "::ffff:203.0.113.7",
       R"(,"geo":{"cc":"ES","city":"Madrid","lat":40.4165,"lon":-3.7026})"},
      {"flat-city", "2001:db8:1::1",
       R"(,"geo":{"cc":"US","city":"New York","lat":40.7128,"lon":-74.006})"},
      {"flat-country", "203.0.113.7",
       R"(,"geo":{"cc":"ES","lat":40.4,"lon":-3.6833})"},
      {"flat-country", "2001:db8:1::1",
       R"(,"geo":{"cc":"US","lat":40.7142,"lon":-74.0064})"},
      {"city-v4", "203.0.113.7",
       R"(,"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026})"},
      {"city-v4", "::ffff:203.0.113.7",
       R"(,"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026})"},
      {"city-v4", "2001:db8:1::1", "none"},
  };
  std::string last;
  std::unique_ptr<GeoLocator> geo;
  for (const Case& c : cases) {
    if (c.db != last) {
      geo = MustOpen(Build(c.db));
      ASSERT_TRUE(geo);
      last = c.db;
    }
    EXPECT_EQ(Where(*geo, c.ip), c.want) << c.db << " " << c.ip;
  }
}

TEST_F(GeoDbTest, StatsCountLookupsHitsAndMisses) {
  std::unique_ptr<GeoLocator> geo = MustOpen(Build("city"));
  ASSERT_TRUE(geo);
  for (const char* ip : {"203.0.113.7", "::ffff:203.0.113.7", "198.18.0.1",
                         "198.18.0.1", "not-an-address", "2001:db8:1::1"})
    Where(*geo, ip);
  const GeoStats s = geo->Stats();
  EXPECT_EQ(s.type, "GeoLite2-City");
  EXPECT_EQ(s.build_epoch, 1793664000);
  EXPECT_EQ(s.path, (dir_ / "city.mmdb").string());
  EXPECT_EQ(s.lookups, 6u);
  EXPECT_EQ(s.cache_hits, 2u);  // the mapped spelling, the repeated miss
  EXPECT_EQ(s.not_found, 3u);
}

TEST_F(GeoDbTest, CacheKeepsAddressesInUse) {
  GeoLocator::Options o;
  o.cache_entries = 2;
  std::unique_ptr<GeoLocator> geo = MustOpen(Build("city"), o);
  ASSERT_TRUE(geo);
  const char* a = "203.0.113.1";
  const char* b = "203.0.113.2";
  const char* c = "203.0.113.3";
  // a b a(hit) c(evicts b, a was used) a(hit) b(evicts c) c(evicts a)
  for (const char* ip : {a, b, a, c, a, b, c}) Where(*geo, ip);
  EXPECT_EQ(geo->Stats().cache_hits, 2u);
  EXPECT_EQ(Cc(*geo, c), "ES");
}

TEST_F(GeoDbTest, StartUpErrors) {
  const std::string not_db = WriteFile("notes.txt", "this is not a database\n");
  const std::string empty = WriteFile("empty.mmdb", "");
  // A real database cut short: its description at the end is gone.
  const std::string whole = ReadAll(Build("city"));
  const std::string cut =
      WriteFile("cut.mmdb", whole.substr(0, whole.size() / 2));
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {Build("damaged"), "registros dañados"},
      {(dir_ / "missing.mmdb").string(), "no existe"},
      {dir_.string(), "es un directorio"},
      {not_db, "no es una base de datos MaxMind DB"},
      {empty, "no es una base de datos MaxMind DB"},
      {cut, "no es una base de datos MaxMind DB"},
      {"/dev/null", "no es un archivo regular"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::unique_ptr<GeoLocator>> geo = GeoLocator::Open(c.path);
    ASSERT_FALSE(geo.ok()) << c.path;
    EXPECT_EQ(geo.status().message(), "no se puede abrir la base de datos " +
                                          c.path + " (-geoip): " + c.reason);
  }
}

TEST_F(GeoDbTest, ReplacedFileIsLoadedOnceSettledAndBrokenOnesAreKeptOut) {
  const std::string path = Build("city");
  std::unique_ptr<GeoLocator> geo = MustOpen(path);
  ASSERT_TRUE(geo);
  const std::string log_path = (dir_ / "log").string();
  const int log_fd =
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  SetLogFd(log_fd);

  EXPECT_EQ(Cc(*geo, "203.0.113.7"), "ES");
  EXPECT_FALSE(geo->CheckFile());  // nothing changed

  Replace(Build("city-v2", "next.mmdb"), path);
  EXPECT_FALSE(geo->CheckFile());  // seen once: may still be changing
  EXPECT_TRUE(geo->CheckFile());   // the same at the next look: loaded
  // The cached answer for the address belongs to the old database.
  EXPECT_EQ(
      Where(*geo, "203.0.113.7"),
      R"(,"geo":{"cc":"PT","country":"Portugal","city":"Lisbon","lat":38.7167,"lon":-9.1333})");
  EXPECT_EQ(geo->Stats().build_epoch, 1794268800);

  // A broken replacement: one line, the database in use stays.
  WriteFile("broken.mmdb", "garbage");
  Replace((dir_ / "broken.mmdb").string(), path);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(geo->CheckFile());
  EXPECT_EQ(Cc(*geo, "2001:db8:1::9"), "CA");

  // Then a good one again.
  Replace(Build("city", "again.mmdb"), path);
  EXPECT_FALSE(geo->CheckFile());
  EXPECT_TRUE(geo->CheckFile());
  EXPECT_EQ(Cc(*geo, "203.0.113.7"), "ES");

  SetLogFd(STDERR_FILENO);
  ::close(log_fd);
  const std::string log = ReadAll(log_path);
  EXPECT_NE(log.find("[geoip] " + path +
                     " recargada: GeoLite2-City de 2026-11-10T00:00:00Z\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[geoip] " + path +
                     ": no es una base de datos MaxMind DB; se sigue usando la "
                     "base anterior\n"),
            std::string::npos)
      << log;
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(lines, 3u) << log;  // two loads, one refusal
}

TEST_F(GeoDbTest, SeveralFilesFirstThatKnowsAnswers) {
  const std::string madrid =
      R"(,"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026})";
  const std::string new_york =
      R"(,"geo":{"cc":"US","country":"United States","city":"New York","lat":40.7128,"lon":-74.006})";
  const std::string toronto =
      R"(,"geo":{"cc":"CA","country":"Canada","city":"Toronto","lat":43.6532,"lon":-79.3832})";
  struct Case {
    std::vector<std::string> dbs;
    const char* ip;
    std::string want;
  };
  const Case cases[] = {
      // A split pair: each family from its own file.
      {{"city-v4", "city-v6"}, "203.0.113.7", madrid},
      {{"city-v4", "city-v6"}, "::ffff:203.0.113.7", madrid},
      {{"city-v4", "city-v6"}, "2001:db8:1::5", new_york},
      {{"city-v6", "city-v4"}, "203.0.113.7", madrid},
      {{"city-v4", "city-v6"}, "198.18.0.1", "none"},
      // Both know 203.0.113.0/24: the first one given answers.
      {{"city-v4", "city-v2"}, "203.0.113.7", madrid},
      {{"city-v2", "city-v4"},
       "203.0.113.7",
       R"(,"geo":{"cc":"PT","country":"Portugal","city":"Lisbon","lat":38.7167,"lon":-9.1333})"},
      {{"city-v4", "city-v2"}, "2001:db8:1::1", toronto},
      // A record without any member does not hide a later file's.
      {{"city", "city-v2"}, "192.0.2.1", "none"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& name : c.dbs) paths.push_back(Build(name));
    absl::StatusOr<std::unique_ptr<GeoLocator>> geo = GeoLocator::Open(paths);
    ASSERT_TRUE(geo.ok()) << geo.status();
    EXPECT_EQ(Where(**geo, c.ip), c.want) << c.dbs[0] << " " << c.ip;
    EXPECT_EQ((*geo)->paths(), paths);
  }

  const std::string v4 = Build("city-v4");
  const std::string v6 = Build("city-v6");
  std::unique_ptr<GeoLocator> geo =
      *GeoLocator::Open(std::vector<std::string>{v4, v6});
  const GeoStats s = geo->Stats();
  EXPECT_EQ(s.path, v4);
  EXPECT_EQ(s.type, "GeoLite2-City");
  EXPECT_EQ(s.files, (std::vector<GeoFileStats>{
                         {"GeoLite2-City", 1793664000, v4},
                         {"GeoLite2-City-IPv6", 1793664000, v6}}));
  EXPECT_EQ(geo->Description(1), "GeoLite2-City-IPv6 de 2026-11-03T00:00:00Z");

  // The first file that fails is named; nothing is opened.
  const std::string missing = (dir_ / "missing.mmdb").string();
  absl::StatusOr<std::unique_ptr<GeoLocator>> bad =
      GeoLocator::Open(std::vector<std::string>{v4, missing});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "no se puede abrir la base de datos " +
                                        missing + " (-geoip): no existe");
}

TEST(SplitGeoPathsTest, CommasBlanksAndEmptyPieces) {
  EXPECT_EQ(SplitGeoPaths(""), std::vector<std::string>{});
  EXPECT_EQ(SplitGeoPaths(" , "), std::vector<std::string>{});
  EXPECT_EQ(SplitGeoPaths("/g/City.mmdb"),
            std::vector<std::string>{"/g/City.mmdb"});
  EXPECT_EQ(SplitGeoPaths("/g/v4.mmdb, /g/v6.mmdb,"),
            (std::vector<std::string>{"/g/v4.mmdb", "/g/v6.mmdb"}));
}

// Each file of several is reloaded on its own; a damaged replacement is
// refused with one line and the database in use for that path stays.
TEST_F(GeoDbTest, EachFileReloadsOnItsOwnAndDamagedOnesAreRefused) {
  const std::string v4 = Build("city-v4");
  const std::string v6 = Build("city-v6");
  absl::StatusOr<std::unique_ptr<GeoLocator>> opened =
      GeoLocator::Open(std::vector<std::string>{v4, v6});
  ASSERT_TRUE(opened.ok()) << opened.status();
  GeoLocator& geo = **opened;
  const std::string log_path = (dir_ / "log").string();
  const int log_fd =
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  SetLogFd(log_fd);

  EXPECT_EQ(Cc(geo, "2001:db8:1::5"), "US");
  // A damaged file in place of the second: refused, however many looks.
  Replace(Build("damaged", "next.mmdb"), v6);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(geo.CheckFile());
  EXPECT_EQ(Cc(geo, "2001:db8:1::9"), "US");
  EXPECT_EQ(Cc(geo, "203.0.113.9"), "ES");
  EXPECT_EQ(geo.Stats().files[1].type, "GeoLite2-City-IPv6");

  // A sound one: loaded for that path only, and the cache starts over.
  Replace(Build("city-v2", "next.mmdb"), v6);
  EXPECT_FALSE(geo.CheckFile());
  EXPECT_TRUE(geo.CheckFile());
  EXPECT_EQ(Cc(geo, "2001:db8:1::5"), "CA");
  EXPECT_EQ(Cc(geo, "203.0.113.7"), "ES");  // still the first file's answer
  EXPECT_EQ(geo.Stats().files[1].build_epoch, 1794268800);

  // The first file damaged too: the second's reload stays, the first stays.
  Replace(Build("damaged", "next.mmdb"), v4);
  EXPECT_FALSE(geo.CheckFile());
  EXPECT_FALSE(geo.CheckFile());
  EXPECT_EQ(Cc(geo, "203.0.113.8"), "ES");

  SetLogFd(STDERR_FILENO);
  ::close(log_fd);
  // The lines without their date and time.
  std::string log;
  std::istringstream lines(ReadAll(log_path));
  for (std::string line; std::getline(lines, line);)
    log += line.substr(std::min<size_t>(line.size(), 20)) + "\n";
  EXPECT_EQ(log, "[geoip] " + v6 +
                     ": registros dañados; se sigue usando la base anterior\n"
                     "[geoip] " +
                     v6 +
                     " recargada: GeoLite2-City de 2026-11-10T00:00:00Z\n"
                     "[geoip] " +
                     v4 +
                     ": registros dañados; se sigue usando la base "
                     "anterior\n");
}

// A reload asked for is served by the watching thread at once (its regular
// look is an hour away), every file read again, changed or not, each
// refusal named and the database in use kept; nothing is logged, and the
// regular looks do not log the refused file afterwards.
TEST_F(GeoDbTest, ReloadIsServedByTheWatchAtOnce) {
  const std::string v4 = Build("city-v4");
  const std::string v6 = Build("city-v6");
  GeoLocator::Options o;
  o.check_interval = std::chrono::hours(1);
  absl::StatusOr<std::unique_ptr<GeoLocator>> opened =
      GeoLocator::Open(std::vector<std::string>{v4, v6}, o);
  ASSERT_TRUE(opened.ok()) << opened.status();
  GeoLocator& geo = **opened;
  const std::string log_path = (dir_ / "log").string();
  const int log_fd =
      ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(log_fd, 0);
  SetLogFd(log_fd);

  std::jthread watch([&geo](std::stop_token stop) { geo.Watch(stop); });
  const std::vector<absl::StatusOr<std::string>> same = geo.Reload().value();
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].value(), "GeoLite2-City de 2026-11-03T00:00:00Z");
  EXPECT_EQ(same[1].value(), "GeoLite2-City-IPv6 de 2026-11-03T00:00:00Z");

  EXPECT_EQ(Cc(geo, "2001:db8:1::5"), "US");  // now in the cache
  WriteFile("broken.mmdb", "garbage");
  Replace((dir_ / "broken.mmdb").string(), v4);
  Replace(Build("city-v2", "next.mmdb"), v6);
  const std::vector<absl::StatusOr<std::string>> changed = geo.Reload().value();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].status().message(),
            "no se puede abrir la base de datos " + v4 +
                " (-geoip): no es una base de datos MaxMind DB");
  EXPECT_EQ(changed[1].value(), "GeoLite2-City de 2026-11-10T00:00:00Z");
  EXPECT_EQ(Cc(geo, "2001:db8:1::5"), "CA");  // the cache started over
  EXPECT_EQ(Cc(geo, "203.0.113.7"), "ES");    // the first file's stays

  watch.request_stop();
  watch.join();
  EXPECT_FALSE(geo.Reload().has_value());
  EXPECT_FALSE(geo.CheckFile());
  EXPECT_FALSE(geo.CheckFile());
  SetLogFd(STDERR_FILENO);
  ::close(log_fd);
  EXPECT_EQ(ReadAll(log_path), "");
}

TEST_F(GeoDbTest, FileRewrittenInPlaceNeverReachesLookups) {
  const std::string path = Build("city");
  std::unique_ptr<GeoLocator> geo = MustOpen(path);
  ASSERT_TRUE(geo);
  // Emptied and half rewritten where it lies, as `cp` does. A database read
  // straight from the mapped file would fault here.
  const std::string whole = ReadAll(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << whole.substr(0, 100);
  }
  EXPECT_EQ(Cc(*geo, "2001:db8:2::1"), "BR");
  EXPECT_FALSE(geo->CheckFile());
  EXPECT_FALSE(geo->CheckFile());  // settled but broken: kept out
  EXPECT_EQ(Cc(*geo, "198.51.100.1"), "JP");
}

TEST_F(GeoDbTest, LookupsRaceWithReloads) {
  const std::string path = Build("city");
  Build("city-v2", "v2.mmdb");
  Build("city", "v1.mmdb");
  GeoLocator::Options o;
  o.cache_entries = 64;
  std::unique_ptr<GeoLocator> geo = MustOpen(path, o);
  ASSERT_TRUE(geo);
  const int log_fd = ::open("/dev/null", O_WRONLY);
  SetLogFd(log_fd);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; !done.load(); ++i) {
        const std::string ip = "203.0.113." + std::to_string((i * 7 + t) % 200);
        const std::string cc = Cc(*geo, ip);
        if (cc != "ES" && cc != "PT") wrong.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    const std::string copy = (dir_ / "copy.mmdb").string();
    fs::copy_file(dir_ / (round % 2 == 0 ? "v2.mmdb" : "v1.mmdb"), copy,
                  fs::copy_options::overwrite_existing);
    Replace(copy, path);
    geo->CheckFile();
    EXPECT_TRUE(geo->CheckFile());
  }
  done.store(true);
  for (std::thread& r : readers) r.join();
  SetLogFd(STDERR_FILENO);
  ::close(log_fd);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace stormtap
