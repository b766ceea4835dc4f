// Geolocation of client addresses from MaxMind DB files (-geoip): where a
// connection comes from, looked up once per connection at ingestion through a
// bounded cache of recent addresses, in databases that each follow their file
// when it is replaced on disk.
//
//   absl::StatusOr<std::unique_ptr<GeoLocator>> geo =
//       GeoLocator::Open(SplitGeoPaths(cfg.geoip));
//   std::jthread watch([&](std::stop_token st) { (*geo)->Watch(st); });
//   (*geo)->AppendLocation(conn.ip, record_json);  // `,"geo":{...}` or nothing
//
// GeoLocator is safe for concurrent use: lookups from any number of threads,
// while Watch runs on a thread of its own and reads the files again when they
// are replaced or when another thread asks it to (Reload).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/ip_address.h"

namespace stormtap {

// What the database says of one address. Texts are empty when the database
// does not hold them; the location is either both coordinates or none.
struct GeoInfo {
  std::string cc;       // ISO 3166 country code, upper case ("ES")
  std::string country;  // English country name
  std::string city;     // English city name
  bool has_location = false;
  double lat = 0;  // degrees north, rounded to 4 decimals (about 11 m)
  double lon = 0;  // degrees east, rounded to 4 decimals

  bool empty() const {
    return cc.empty() && country.empty() && city.empty() && !has_location;
  }
  bool operator==(const GeoInfo&) const = default;
};

// Appends `,"geo":{"cc":..,"country":..,"city":..,"lat":..,"lon":..}` with
// the members the record holds, in that order: the member a connection record
// ends with. The caller skips empty records.
void AppendGeoMember(std::string& out, const GeoInfo& g);

// A representative point of a country (the principal location of its main
// time zone in tzdata), by upper-case ISO 3166 code; nullopt for codes tzdata
// does not know ("EU", "XK", "").
struct LatLon {
  double lat = 0, lon = 0;
};
std::optional<LatLon> CountryPoint(std::string_view cc);

// One opened database file. The file is copied whole into a sealed in-memory
// file and the copy is mapped, so whatever later happens to the file on disk
// (rewritten in place, truncated, removed) never shows through to lookups.
// Lookups are safe from any number of threads.
class GeoDatabase {
 public:
  // The identity of a file on disk, to notice that a path names another file
  // or that the file changed.
  struct FileId {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };

  // Opens the database at path and checks it: the records its search tree
  // leads to first (up to 64) must decode, so a file whose description is
  // sound but whose records are damaged is refused. On failure the status
  // message is the reason alone, in the program's words ("no existe", "es un
  // directorio", "no es una base de datos MaxMind DB", "registros dañados",
  // ...). A file that changes while it is being copied fails with
  // kUnavailable (try again later).
  static absl::StatusOr<std::shared_ptr<const GeoDatabase>> Open(
      const std::string& path);

  ~GeoDatabase();
  GeoDatabase(const GeoDatabase&) = delete;
  GeoDatabase& operator=(const GeoDatabase&) = delete;

  // The record of the address as its `,"geo":{...}` member (see
  // AppendGeoMember), or null when the database holds none (or only one
  // without any member GeoInfo carries).
  std::shared_ptr<const std::string> Lookup(const IpAddress& addr) const;

  const std::string& type() const { return type_; }  // "GeoLite2-City"
  int64_t build_epoch() const { return build_epoch_; }
  const FileId& file_id() const { return file_id_; }

 private:
  struct Handle;  // the library's state for one mapped database
  GeoDatabase() = default;

  std::unique_ptr<Handle> handle_;
  std::string type_;
  int64_t build_epoch_ = 0;
  FileId file_id_;

  // Records, decoded and encoded, by their offset in the data section:
  // addresses of one network share one record. Emptied when it reaches
  // kMaxRecords.
  static constexpr size_t kMaxRecords = 16384;
  mutable absl::Mutex records_mu_;
  mutable absl::flat_hash_map<uint64_t, std::shared_ptr<const std::string>>
      records_ ABSL_GUARDED_BY(records_mu_);
};

// One database file of the locator as /api/stats describes it.
struct GeoFileStats {
  std::string type;
  int64_t build_epoch = 0;
  std::string path;
  bool operator==(const GeoFileStats&) const = default;
};

// A snapshot of the locator's counters and its databases' descriptions (the
// "geoip" member of /api/stats). type, build_epoch and path describe the first
// file; files lists every file in -geoip order (the first included).
struct GeoStats {
  std::string type;
  int64_t build_epoch = 0;
  std::string path;
  uint64_t lookups = 0;     // connections whose address was looked up
  uint64_t cache_hits = 0;  // of those, answered from the cache
  uint64_t not_found = 0;   // of those, without a record (or not an address)
  std::vector<GeoFileStats> files;
};

// The files of the -geoip value: split at commas, blanks around each trimmed,
// empty ones dropped. Empty: no geolocation.
std::vector<std::string> SplitGeoPaths(std::string_view option);

// The process's geolocation: the current database of each path, the cache of
// recent addresses and the counters. An address is looked up in the first
// database that holds a record of it, in the order of the paths (for example
// a file of IPv4 networks and one of IPv6 networks). AppendLocation is safe
// from any number of threads; Watch runs on one thread of its own.
class GeoLocator {
 public:
  struct Options {
    // Addresses the cache remembers (their answers, found or not).
    size_t cache_entries = 16384;
    // How often Watch looks at the file. A replaced file is loaded once it
    // has stayed the same for one interval: within two intervals.
    std::chrono::nanoseconds check_interval = std::chrono::seconds(5);
  };

  // Opens every path (at least one), in order. The status message is the
  // one start-up line, for the first path that fails: "no se puede abrir la
  // base de datos PATH (-geoip): REASON".
  static absl::StatusOr<std::unique_ptr<GeoLocator>> Open(
      const std::vector<std::string>& paths, Options options);
  static absl::StatusOr<std::unique_ptr<GeoLocator>> Open(
      const std::vector<std::string>& paths) {
    return Open(paths, Options());
  }
  static absl::StatusOr<std::unique_ptr<GeoLocator>> Open(
      const std::string& path, Options options) {
    return Open(std::vector<std::string>{path}, options);
  }
  static absl::StatusOr<std::unique_ptr<GeoLocator>> Open(
      const std::string& path) {
    return Open(path, Options());
  }

  // Appends the location member of a client address as the log wrote it
  // (`,"geo":{...}`, see AppendGeoMember) and returns true; returns false and
  // appends nothing when the database has no record of it or the text is not
  // an address. Counts one lookup.
  bool AppendLocation(std::string_view ip, std::string& out);

  // Looks at the files every check interval until stop fires, loading a
  // replacement once it has settled (see CheckFile), and serves each Reload
  // as soon as it is asked for.
  void Watch(std::stop_token stop);

  // Has Watch's thread read every file again now, changed or not, and waits
  // until it has. One entry per path, in order: the new database's
  // description (see Description), or the start-up line's text for that path
  // ("no se puede abrir la base de datos PATH (-geoip): REASON") while the
  // database in use stays; a refused file is not logged again by the regular
  // looks until it changes. Logs nothing. nullopt once Watch has ended. Call
  // it from any thread but Watch's, only where Watch runs or is about to.
  std::optional<std::vector<absl::StatusOr<std::string>>> Reload()
      ABSL_LOCKS_EXCLUDED(reload_mu_);

  // One look at each file. A file whose identity differs from the loaded one
  // and is the same as at the previous look is opened fully and, if it is a
  // sound database, takes the place of that path's current one (lookups still
  // running keep the old one until they end) and the cache starts over; if it
  // is not, the current database stays and one line is logged for that file.
  // True when a new database was put in place.
  bool CheckFile();

  GeoStats Stats() const;

  // The paths, in the order given.
  std::vector<std::string> paths() const;

  // The database in use for the file-th path as the log names it:
  // "GeoLite2-City de 2026-11-03T00:00:00Z" (its type and build time).
  std::string Description(size_t file = 0) const;

  ~GeoLocator();

 private:
  struct Shard;
  // The databases in use, one per path in the order of the paths; replaced
  // whole when one of them is.
  using Databases = std::vector<std::shared_ptr<const GeoDatabase>>;
  // One path and CheckFile's memory of it (Watch's thread only).
  struct File {
    std::string path;
    std::optional<GeoDatabase::FileId> seen;      // at the previous look
    std::optional<GeoDatabase::FileId> rejected;  // logged as unusable
  };

  GeoLocator(std::vector<File> files, Options options,
             std::shared_ptr<const Databases> dbs);
  std::shared_ptr<const Databases> Current(uint64_t& generation) const;
  // Puts db in place of the file-th path's database (Watch's thread only).
  void Install(size_t file, std::shared_ptr<const GeoDatabase> db);
  // What Reload asks for, done on Watch's thread.
  std::vector<absl::StatusOr<std::string>> ReloadAll();
  // Watch's wake-up: a stop or a reload not yet served.
  bool WakeSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS;
  // Reload's wake-up: every reload asked for served, or Watch ended.
  bool ServedSeen() const ABSL_NO_THREAD_SAFETY_ANALYSIS;

  const Options options_;
  size_t shard_count_ = 1;
  std::unique_ptr<Shard[]> shards_;
  std::vector<File> files_;  // paths fixed at start; the rest CheckFile's

  mutable absl::Mutex db_mu_;
  std::shared_ptr<const Databases> dbs_ ABSL_GUARDED_BY(db_mu_);
  // Bumped with every new database; cache entries of older ones are stale.
  std::atomic<uint64_t> generation_{1};

  // Reload's requests: each bumps asked; Watch serves them all at once,
  // sets done to the asked count it served and leaves the outcome. stopping
  // is set by Watch's stop callback, ended when Watch returns.
  mutable absl::Mutex reload_mu_;
  uint64_t reloads_asked_ ABSL_GUARDED_BY(reload_mu_) = 0;
  uint64_t reloads_done_ ABSL_GUARDED_BY(reload_mu_) = 0;
  std::vector<absl::StatusOr<std::string>> reload_outcome_
      ABSL_GUARDED_BY(reload_mu_);
  bool watch_stopping_ ABSL_GUARDED_BY(reload_mu_) = false;
  bool watch_ended_ ABSL_GUARDED_BY(reload_mu_) = false;

  std::atomic<uint64_t> lookups_{0};
  std::atomic<uint64_t> cache_hits_{0};
  std::atomic<uint64_t> not_found_{0};
};

}  // namespace stormtap
