/*
 * Turns client addresses into a `,"geo":{...}` JSON member from one or more MaxMind DB files.
 * GeoDatabase::Open copies a file into a sealed in-memory file, maps the copy with libmaxminddb,
 * and walks part of its search tree before accepting it. Its Lookup decodes a record into GeoInfo
 * and caches the encoded member by record offset. GeoLocator keeps one database per path as a
 * copy-on-write vector under db_mu_ with a generation counter, and puts a sharded CLOCK cache
 * keyed by address in front of it; cache entries go stale when the generation moves. Watch runs on
 * its own thread and alternates between serving Reload requests through reload_mu_ and periodic
 * CheckFile looks, which swap in a replaced file once its identity has held still for one
 * interval.
 */
#include "ingest/geoip.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <stop_token>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/error_text.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "base/time.h"

namespace stormtap {

namespace {

// One row of kCountryPoints, included below: a NUL-terminated code and its point. CountryPoint's
// binary search needs the rows sorted by cc.
struct CountryPlace {
  char cc[3];
  double lat, lon;
};
#include "ingest/country_points.inc"

// Longest name or type text kept, in bytes; ClipName cuts anything longer.
constexpr size_t kMaxNameBytes = 128;

// The reason text for an errno from stat or open; any errno not named here falls back to
// ErrnoText.
std::string OpenReason(int err) {
  switch (err) {
    case ENOENT:
      return "no existe";
    case EACCES:
    case EPERM:
      return "sin permiso de lectura";
    case EISDIR:
      return "es un directorio";
    default:
      return ErrnoText(err);
  }
}

constexpr char kNotADatabase[] = "no es una base de datos MaxMind DB";
constexpr char kDamagedRecords[] = "registros dañados";

// Whether the records of the file's own networks can be read as lookups read
// them: walks the search tree from its root, the lower half first, and
// decodes each distinct record it reaches, up to kMaxChecked of them within
// kMaxNodes nodes. False on a node or record that does not read, or a
// pointer past the tree or the data.
bool RecordsReadable(const MMDB_s& mmdb) {
  constexpr size_t kMaxNodes = 1 << 16;
  constexpr size_t kMaxChecked = 64;
  const uint64_t node_count = mmdb.metadata.node_count;
  if (node_count == 0) return true;
  // Stack of node numbers still to visit, starting at the root, node 0. Popping from the back
  // makes the walk depth-first.
  std::vector<uint32_t> pending = {0};
  // Data offsets already decoded. Its size is what kMaxChecked bounds, so reaching a shared record
  // again costs nothing against the limit.
  absl::flat_hash_set<uint64_t> checked;
  size_t walked = 0;
  while (!pending.empty() && walked < kMaxNodes &&
         checked.size() < kMaxChecked) {
    const uint32_t n = pending.back();
    pending.pop_back();
    ++walked;
    MMDB_search_node_s node;
    if (MMDB_read_node(&mmdb, n, &node) != MMDB_SUCCESS) return false;
    // The right side is pushed first so the left is walked first.
    const struct {
      uint64_t record;
      uint8_t type;
      MMDB_entry_s entry;
    } sides[] = {
        {node.right_record, node.right_record_type, node.right_record_entry},
        {node.left_record, node.left_record_type, node.left_record_entry}};
    for (const auto& side : sides) {
      switch (side.type) {
        case MMDB_RECORD_TYPE_SEARCH_NODE:
          // A pointer to another node must stay inside the tree of node_count nodes; anything else
          // is taken as damage.
          if (side.record >= node_count) return false;
          pending.push_back(static_cast<uint32_t>(side.record));
          break;
        case MMDB_RECORD_TYPE_EMPTY:
          break;
        case MMDB_RECORD_TYPE_DATA: {
          // Many networks point at one record; insert fails for an offset already decoded, and
          // that record is skipped.
          if (!checked.insert(side.entry.offset).second) break;
          MMDB_entry_s entry = side.entry;
          MMDB_entry_data_list_s* list = nullptr;
          const int status = MMDB_get_entry_data_list(&entry, &list);
          // Freed before the status is looked at, so the list is released on both outcomes.
          MMDB_free_entry_data_list(list);
          if (status != MMDB_SUCCESS) return false;
          break;
        }
        // A record type other than node, empty or data counts as damage.
        default:
          return false;
      }
    }
  }
  return true;
}

// Identity from a stat result. mtime is folded to nanoseconds (10 s and 5 ns give 10000000005), so
// two writes within one second still differ.
GeoDatabase::FileId IdOf(const struct stat& st) {
  GeoDatabase::FileId id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

// The identity of whatever path names now; all zeros when it names nothing
// that can be looked at.
GeoDatabase::FileId StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return GeoDatabase::FileId{};
  return IdOf(st);
}

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Copies `size` bytes of `from` (from its start) into `to`. 0, or an errno.
int CopyAll(int from, int to, int64_t size) {
  // Reads from the descriptor's current offset, so `from` must be freshly opened. One 1 MiB buffer
  // is reused for every chunk.
  std::vector<char> buf(1 << 20);
  int64_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EAGAIN;  // shorter than it said: changing under us
    // write may put out fewer bytes than asked, so each chunk is written until all n bytes are
    // out.
    for (ssize_t put = 0; put < n;) {
      const ssize_t w =
          ::write(to, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      put += w;
    }
    done += n;
  }
  return 0;
}

// A text up to `limit` bytes, cut before a UTF-8 sequence that would not fit.
std::string ClipName(const char* p, size_t n) {
  // Only over-long texts are cut: n drops to 128 and backs off while p[n] is a continuation byte.
  // Example: a three-byte character at bytes 126 to 128 makes p[128] and p[127] continuations, so
  // n ends at 126 and the character is dropped whole.
  if (n > kMaxNameBytes) {
    n = kMaxNameBytes;
    while (n > 0 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(p, n);
}

// The value at a path of map keys under a record, when it exists.
bool ValueAt(const MMDB_entry_s& entry, std::initializer_list<const char*> keys,
             MMDB_entry_data_s& out) {
  // MMDB_aget_value takes a null-terminated key array. Four slots hold at most three keys plus the
  // null, the most any caller here passes.
  const char* path[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t i = 0;
  for (const char* k : keys) path[i++] = k;
  // Copied because the library takes a non-const entry.
  MMDB_entry_s start = entry;
  return MMDB_aget_value(&start, &out, path) == MMDB_SUCCESS && out.has_data;
}

std::optional<std::string> TextAt(const MMDB_entry_s& entry,
                                  std::initializer_list<const char*> keys) {
  MMDB_entry_data_s d;
  // A value of any other type, such as a number stored under a name key, is treated as absent.
  if (!ValueAt(entry, keys, d) || d.type != MMDB_DATA_TYPE_UTF8_STRING)
    return std::nullopt;
  return ClipName(d.utf8_string, d.data_size);
}

// A number stored as a double, float, integer or decimal text.
std::optional<double> NumberAt(const MMDB_entry_s& entry,
                               std::initializer_list<const char*> keys) {
  MMDB_entry_data_s d;
  if (!ValueAt(entry, keys, d)) return std::nullopt;
  switch (d.type) {
    case MMDB_DATA_TYPE_DOUBLE:
      return d.double_value;
    case MMDB_DATA_TYPE_FLOAT:
      return static_cast<double>(d.float_value);
    case MMDB_DATA_TYPE_UINT16:
      return static_cast<double>(d.uint16);
    case MMDB_DATA_TYPE_UINT32:
      return static_cast<double>(d.uint32);
    case MMDB_DATA_TYPE_INT32:
      return static_cast<double>(d.int32);
    case MMDB_DATA_TYPE_UTF8_STRING: {
      double v = 0;
      const char* end = d.utf8_string + d.data_size;
      // The whole text must be a number: "12.5" gives 12.5, while "12.5 N" gives nullopt.
      auto r = std::from_chars(d.utf8_string, end, v);
      if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
      return v;
    }
    default:
      return std::nullopt;
  }
}

double Round4(double v) {
  // Example: 40.41678 becomes 404167.8, rounds to 404168 and gives 40.4168. -0.00004 rounds to -0,
  // which the next line turns into 0.
  const double r = std::round(v * 1e4) / 1e4;
  return r == 0 ? 0.0 : r;  // no "-0"
}

// Reads the members GeoInfo carries from a record in either layout:
// MaxMind's nested maps (country.iso_code, country.names.en, city.names.en,
// location.latitude/longitude) or the flat keys of ip-location-db and
// similar files (country_code, country_name or a text country, city,
// latitude, longitude).
GeoInfo Decode(const MMDB_entry_s& e) {
  GeoInfo g;
  // The nested MaxMind key wins; the flat key is tried only when the nested one is absent or not
  // text.
  std::optional<std::string> cc = TextAt(e, {"country", "iso_code"});
  if (!cc) cc = TextAt(e, {"country_code"});
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  };
  // Only two ASCII letters are accepted. Clearing bit 0x20 upper-cases them, so "es" becomes "ES".
  if (cc && cc->size() == 2 && letter((*cc)[0]) && letter((*cc)[1])) {
    for (char& c : *cc) c = static_cast<char>(c & ~0x20);  // upper case
    g.cc = std::move(*cc);
  }
  std::optional<std::string> country = TextAt(e, {"country", "names", "en"});
  if (!country) country = TextAt(e, {"country_name"});
  // A flat file may store the name under plain country. In the MaxMind layout country is a map, so
  // TextAt gives nullopt and this step adds nothing.
  if (!country) country = TextAt(e, {"country"});
  if (country) g.country = std::move(*country);
  std::optional<std::string> city = TextAt(e, {"city", "names", "en"});
  if (!city) city = TextAt(e, {"city"});
  if (city) g.city = std::move(*city);

  std::optional<double> lat = NumberAt(e, {"location", "latitude"});
  std::optional<double> lon = NumberAt(e, {"location", "longitude"});
  // Both coordinates come from the same layout: if either nested one is missing, both are taken
  // from the flat keys.
  if (!lat || !lon) {
    lat = NumberAt(e, {"latitude"});
    lon = NumberAt(e, {"longitude"});
  }
  // Non-finite or out-of-range coordinates are dropped; the country's representative point takes
  // their place when the code is in the table.
  if (lat && lon && std::isfinite(*lat) && std::isfinite(*lon) &&
      std::fabs(*lat) <= 90 && std::fabs(*lon) <= 180) {
    g.has_location = true;
    g.lat = Round4(*lat);
    g.lon = Round4(*lon);
  } else if (std::optional<LatLon> p = CountryPoint(g.cc)) {
    g.has_location = true;
    g.lat = p->lat;
    g.lon = p->lon;
  }
  return g;
}

}  // namespace

// Binary search over kCountryPoints. A code that is not exactly a row's code gives nullopt.
std::optional<LatLon> CountryPoint(std::string_view cc) {
  const auto* end = std::end(kCountryPoints);
  const auto* it = std::lower_bound(
      std::begin(kCountryPoints), end, cc,
      [](const CountryPlace& p, std::string_view k) { return p.cc < k; });
  if (it == end || std::string_view(it->cc) != cc) return std::nullopt;
  return LatLon{it->lat, it->lon};
}

void AppendGeoMember(std::string& out, const GeoInfo& g) {
  out += ",\"geo\":{";
  // Where the members start. sep adds a comma only once something has been written after the
  // brace, so the first member present gets none.
  const size_t open = out.size();
  const auto sep = [&out, open] {
    if (out.size() > open) out += ',';
  };
  if (!g.cc.empty()) {
    out += "\"cc\":";
    AppendString(out, g.cc);
  }
  if (!g.country.empty()) {
    sep();
    out += "\"country\":";
    AppendString(out, g.country);
  }
  if (!g.city.empty()) {
    sep();
    out += "\"city\":";
    AppendString(out, g.city);
  }
  if (g.has_location) {
    sep();
    out += "\"lat\":";
    AppendDouble(out, g.lat);
    // lat and lon always come together, so the comma between them is fixed.
    out += ",\"lon\":";
    AppendDouble(out, g.lon);
  }
  out += '}';
}

// ---- one database
// ------------------------------------------------------------

struct GeoDatabase::Handle {
  MMDB_s mmdb{};
  bool open = false;  // MMDB_open succeeded: MMDB_close undoes it
  ~Handle() {
    if (open) MMDB_close(&mmdb);
  }
};

absl::StatusOr<std::shared_ptr<const GeoDatabase>> GeoDatabase::Open(
    const std::string& path) {
  // A directory or other non-regular path is refused before it is opened.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return absl::NotFoundError(OpenReason(errno));
  if (S_ISDIR(st.st_mode))
    return absl::FailedPreconditionError("es un directorio");
  if (!S_ISREG(st.st_mode))
    return absl::FailedPreconditionError("no es un archivo regular");
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return absl::PermissionDeniedError(OpenReason(errno));
  if (::fstat(file.get(), &st) != 0)
    return absl::InternalError(ErrnoText(errno));
  if (!S_ISREG(st.st_mode))  // replaced between the two looks
    return absl::UnavailableError("el archivo cambió mientras se leía");
  const FileId id = IdOf(st);
  // An empty file is refused as not a database before anything is copied.
  if (id.size == 0) return absl::InvalidArgumentError(kNotADatabase);

  // The copy lives in an anonymous memory file that allows sealing. Once sealed, its size and
  // content cannot change, whatever later happens to the path.
  Fd copy(::memfd_create("stormtap-geoip", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0)
    return absl::ResourceExhaustedError(
        absl::StrCat("no se puede copiar a memoria: ", ErrnoText(errno)));
  // CopyAll copies exactly the size fstat reported. EAGAIN means the file ended early and becomes
  // Unavailable, the status callers retry later.
  if (int err = CopyAll(file.get(), copy.get(), id.size); err != 0) {
    if (err == EAGAIN)
      return absl::UnavailableError("el archivo cambió mientras se leía");
    return absl::InternalError(ErrnoText(err));
  }
  // A file rewritten while it was copied gives a copy of no one version.
  struct stat after;
  if (::fstat(file.get(), &after) != 0 || !(IdOf(after) == id))
    return absl::UnavailableError("el archivo cambió mientras se leía");
  ::fcntl(copy.get(), F_ADD_SEALS,
          F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);

  // Not make_shared, because the constructor is private.
  auto db = std::shared_ptr<GeoDatabase>(new GeoDatabase());
  db->handle_ = std::make_unique<Handle>();
  // libmaxminddb opens by path, so the sealed copy is reached through its /proc/self/fd entry. The
  // mapping stays after `copy` is closed when Open returns.
  const std::string copy_path = absl::StrCat("/proc/self/fd/", copy.get());
  const int status =
      MMDB_open(copy_path.c_str(), MMDB_MODE_MMAP, &db->handle_->mmdb);
  if (status != MMDB_SUCCESS) {
    // Resource and read failures keep their own codes; every other status means the content is not
    // a database.
    switch (status) {
      case MMDB_OUT_OF_MEMORY_ERROR:
        return absl::ResourceExhaustedError("sin memoria");
      case MMDB_FILE_OPEN_ERROR:
      case MMDB_IO_ERROR:
        return absl::InternalError(
            absl::StrCat("no se puede leer: ", MMDB_strerror(status)));
      default:
        return absl::InvalidArgumentError(kNotADatabase);
    }
  }
  // Set only now, so from here every early return closes the library state through Handle's
  // destructor when db is dropped.
  db->handle_->open = true;
  const MMDB_metadata_s& meta = db->handle_->mmdb.metadata;
  if (meta.ip_version != 4 && meta.ip_version != 6)
    return absl::InvalidArgumentError(kNotADatabase);
  db->type_ =
      meta.database_type != nullptr
          ? ClipName(meta.database_type, std::strlen(meta.database_type))
          : "";
  if (!RecordsReadable(db->handle_->mmdb))
    return absl::InvalidArgumentError(kDamagedRecords);
  // Clamped at 2^62 so a huge build_epoch still converts to a non-negative int64.
  db->build_epoch_ = static_cast<int64_t>(
      std::min<uint64_t>(meta.build_epoch, uint64_t{1} << 62));
  // The identity fstat saw on the opened descriptor, so CheckFile compares against exactly the
  // file that was copied.
  db->file_id_ = id;
  return std::shared_ptr<const GeoDatabase>(std::move(db));
}

GeoDatabase::~GeoDatabase() = default;

std::shared_ptr<const std::string> GeoDatabase::Lookup(
    const IpAddress& addr) const {
  int error = MMDB_SUCCESS;
  MMDB_lookup_result_s r;
  if (addr.is_v4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // IPv4 addresses sit in the last four of the 16 bytes, as in the IPv4-mapped form, and are
    // looked up as plain IPv4.
    std::memcpy(&sa.sin_addr, addr.bytes.data() + 12, 4);
    r = MMDB_lookup_sockaddr(&handle_->mmdb,
                             reinterpret_cast<const sockaddr*>(&sa), &error);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, addr.bytes.data(), 16);
    r = MMDB_lookup_sockaddr(&handle_->mmdb,
                             reinterpret_cast<const sockaddr*>(&sa), &error);
  }
  // Library errors and addresses outside every network both give null.
  if (error != MMDB_SUCCESS || !r.found_entry) return nullptr;

  // Addresses in one network share a record offset, so this cache is keyed by offset rather than
  // by address.
  const uint64_t offset = r.entry.offset;
  {
    MutexLock lock(&records_mu_);
    if (auto it = records_.find(offset); it != records_.end())
      return it->second;
  }
  // Decoding runs without the lock. Two threads missing on one offset may both decode, and emplace
  // below keeps whichever value was stored first.
  const GeoInfo g = Decode(r.entry);
  std::shared_ptr<const std::string> member;
  // A record with none of GeoInfo's members is cached as null, so it is not decoded again.
  if (!g.empty()) {
    std::string text;
    AppendGeoMember(text, g);
    member = std::make_shared<const std::string>(std::move(text));
  }
  MutexLock lock(&records_mu_);
  // The whole map is dropped at kMaxRecords rather than evicting one entry.
  if (records_.size() >= kMaxRecords) records_.clear();
  records_.emplace(offset, member);
  return member;
}

// ---- the locator
// ---------------------------------------------------------------

namespace {

// The cache is split in kShards parts, each under its own lock, once it is
// large enough for the split not to change which addresses stay.
constexpr size_t kShards = 16;
// Below this many entries, one shard holds them all.
constexpr size_t kMinEntriesToSplit = 1024;

// A database that cannot be opened, as the start-up line and a reload's
// refusal name it.
absl::Status OpenFailure(const std::string& path, const absl::Status& why) {
  return absl::Status(why.code(),
                      absl::StrCat("no se puede abrir la base de datos ", path,
                                   " (-geoip): ", why.message()));
}

}  // namespace

// One part of the address cache: at most `capacity` addresses with their
// answers. Room is made the CLOCK way: a hand sweeps the entries, sparing
// (once) those used since it last passed, so addresses that keep coming stay.
struct GeoLocator::Shard {
  // generation is the database set the answer came from; used is the CLOCK reference bit.
  struct Entry {
    IpAddress key;
    uint64_t generation = 0;
    std::shared_ptr<const std::string> member;  // null: not found
    bool used = false;
  };

  absl::Mutex mu;
  // Per-shard limit, set once in the constructor before any lookup.
  size_t capacity = 1;
  std::vector<Entry> entries ABSL_GUARDED_BY(mu);
  // Key to slot in entries, kept in step with entries[i].key on every replacement.
  absl::flat_hash_map<IpAddress, uint32_t> index ABSL_GUARDED_BY(mu);
  // Next slot the sweep examines when the shard is full.
  size_t hand ABSL_GUARDED_BY(mu) = 0;

  // The cached answer for key under the current generation: null when none,
  // else the entry (whose member may be null: known not to be found).
  const Entry* FindLocked(const IpAddress& key, uint64_t generation)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    Entry& e = entries[it->second];
    // An answer from another database set is treated as missing but left in its slot, which
    // InsertLocked later overwrites.
    if (e.generation != generation) return nullptr;
    e.used = true;
    return &e;
  }

  void InsertLocked(const IpAddress& key, uint64_t generation,
                    std::shared_ptr<const std::string> member)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    size_t i;
    // A key already present, usually with a stale generation, reuses its own slot.
    if (auto it = index.find(key); it != index.end()) {
      i = it->second;
    } else if (entries.size() < capacity) {
      i = entries.size();
      entries.emplace_back();
      index.emplace(key, static_cast<uint32_t>(i));
    } else {
      // Each used entry is spared once by clearing its bit. If all are used, the hand comes round
      // to where it began and takes that slot, so the loop ends within one turn.
      while (entries[hand].used) {
        entries[hand].used = false;
        hand = hand + 1 == entries.size() ? 0 : hand + 1;
      }
      i = hand;
      hand = hand + 1 == entries.size() ? 0 : hand + 1;
      index.erase(entries[i].key);
      index.emplace(key, static_cast<uint32_t>(i));
    }
    Entry& e = entries[i];
    e.key = key;
    e.generation = generation;
    e.member = std::move(member);
    // A new entry starts unused, so it is the first to go unless a lookup hits it before the hand
    // comes round.
    e.used = false;
  }
};

// Example: " a.mmdb, ,b.mmdb " gives a.mmdb and b.mmdb.
std::vector<std::string> SplitGeoPaths(std::string_view option) {
  std::vector<std::string> paths;
  for (absl::string_view piece :
       absl::StrSplit(absl::string_view(option.data(), option.size()), ',')) {
    piece = absl::StripAsciiWhitespace(piece);
    if (!piece.empty()) paths.emplace_back(piece);
  }
  return paths;
}

GeoLocator::GeoLocator(std::vector<File> files, Options options,
                       std::shared_ptr<const Databases> dbs)
    : options_(options), files_(std::move(files)), dbs_(std::move(dbs)) {
  // Zero is raised to one so every shard has room for an entry.
  const size_t entries = std::max<size_t>(options_.cache_entries, 1);
  shard_count_ = entries >= kMinEntriesToSplit ? kShards : 1;
  shards_ = std::make_unique<Shard[]>(shard_count_);
  for (size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    // The lock is taken only because the fields are guarded; no other thread can see the shards
    // yet.
    MutexLock lock(&shard.mu);
    // Rounded up per shard: 16384 entries give 16 shards of 1024, 1025 give 16 of 65 (1040 in
    // all), and 1000 give one shard of 1000.
    shard.capacity = (entries + shard_count_ - 1) / shard_count_;
    shard.entries.reserve(shard.capacity);
    shard.index.reserve(shard.capacity);
  }
  MutexLock lock(&db_mu_);
  // Each path starts as seen at the identity of its loaded file, so an unchanged file counts as
  // settled at the first CheckFile.
  for (size_t i = 0; i < files_.size(); ++i)
    files_[i].seen = (*dbs_)[i]->file_id();
}

GeoLocator::~GeoLocator() = default;

absl::StatusOr<std::unique_ptr<GeoLocator>> GeoLocator::Open(
    const std::vector<std::string>& paths, Options options) {
  if (paths.empty())
    return absl::InvalidArgumentError("-geoip no nombra ninguna base de datos");
  std::vector<File> files;
  auto dbs = std::make_shared<Databases>();
  for (const std::string& path : paths) {
    absl::StatusOr<std::shared_ptr<const GeoDatabase>> db =
        GeoDatabase::Open(path);
    // The first failing path stops the whole open; databases already opened are dropped.
    if (!db.ok()) return OpenFailure(path, db.status());
    // files and dbs grow together, so the i-th database belongs to the i-th path.
    files.push_back(File{path, std::nullopt, std::nullopt});
    dbs->push_back(*std::move(db));
  }
  return std::unique_ptr<GeoLocator>(
      new GeoLocator(std::move(files), options, std::move(dbs)));
}

std::shared_ptr<const GeoLocator::Databases> GeoLocator::Current(
    uint64_t& generation) const {
  MutexLock lock(&db_mu_);
  // Read under db_mu_, which Install also holds while it swaps dbs_ and bumps the counter, so the
  // returned set and generation belong together.
  generation = generation_.load(std::memory_order_relaxed);
  return dbs_;
}

bool GeoLocator::AppendLocation(std::string_view ip, std::string& out) {
  lookups_.fetch_add(1, std::memory_order_relaxed);
  const std::optional<IpAddress> addr = ParseIpAddress(ip);
  if (!addr) {
    not_found_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The hash's bits from 48 up choose the shard; with one shard every address goes to shard 0.
  const size_t h = absl::Hash<IpAddress>{}(*addr);
  Shard& shard = shards_[(h >> 48) % shard_count_];

  bool found = false;
  bool hit = false;
  {
    // Read before the cache look; an entry from any other generation is a miss.
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    MutexLock lock(&shard.mu);
    if (const Shard::Entry* e = shard.FindLocked(*addr, generation)) {
      hit = true;
      if (e->member) {
        out += *e->member;
        found = true;
      }
    }
  }
  if (hit) {
    cache_hits_.fetch_add(1, std::memory_order_relaxed);
  } else {
    uint64_t generation = 0;
    // The generation comes with the set that is searched, so the answer is stored under the set it
    // came from. If Install ran meanwhile, the entry is already stale and the next lookup searches
    // again.
    const std::shared_ptr<const Databases> dbs = Current(generation);
    std::shared_ptr<const std::string> member;
    // The first database with a record wins, in path order; no shard lock is held while searching.
    for (const std::shared_ptr<const GeoDatabase>& db : *dbs) {
      member = db->Lookup(*addr);
      if (member) break;
    }
    if (member) {
      out += *member;
      found = true;
    }
    MutexLock lock(&shard.mu);
    // Null answers are stored too, so an unknown address is not searched again until the databases
    // change.
    shard.InsertLocked(*addr, generation, std::move(member));
  }
  // not_found also counts texts that are not addresses.
  if (!found) not_found_.fetch_add(1, std::memory_order_relaxed);
  return found;
}

bool GeoLocator::WakeSeen() const {
  // Used as absl::Condition predicates, so the waiter holds reload_mu_ while they run.
  SeenUnder(&reload_mu_);
  const bool wake = watch_stopping_ || reloads_done_ != reloads_asked_;
  SeenDone(&reload_mu_);
  return wake;
}

bool GeoLocator::ServedSeen() const {
  SeenUnder(&reload_mu_);
  // True also once Watch has ended, so a Reload waiter is not left waiting for a thread that is
  // gone; Reload then tells the two cases apart.
  const bool served = watch_ended_ || reloads_done_ == reloads_asked_;
  SeenDone(&reload_mu_);
  return served;
}

void GeoLocator::Watch(std::stop_token stop) {
  // The callback only sets the flag under reload_mu_. The loop below notices it through WakeSeen
  // and returns.
  std::stop_callback on_stop(stop, [this] {
    MutexLock lock(&reload_mu_);
    watch_stopping_ = true;
  });
  using Clock = std::chrono::steady_clock;
  // At most a day between looks, so that the clock arithmetic cannot
  // overflow.
  const auto interval = std::min<std::chrono::nanoseconds>(
      options_.check_interval, std::chrono::hours(24));
  // Only the periodic looks follow next_look; serving a reload does not move it.
  Clock::time_point next_look = Clock::now() + interval;
  for (;;) {
    uint64_t asked = 0;
    {
      MutexLock lock(&reload_mu_);
      // Zero when the look is already due, so the wait returns at once.
      const auto left = std::max<Clock::duration>(next_look - Clock::now(),
                                                  Clock::duration::zero());
      AwaitWithTimeout(&reload_mu_,
                       absl::Condition(this, &GeoLocator::WakeSeen),
                       absl::FromChrono(left));
      if (watch_stopping_) {
        watch_ended_ = true;
        return;
      }
      // One ReloadAll serves every request made so far. The first request makes asked 1, so asked
      // is never zero for a pending request, and zero here means none.
      asked = reloads_asked_;
      if (asked == reloads_done_) asked = 0;
    }
    // ReloadAll runs without reload_mu_, so more Reload calls can arrive meanwhile. They stay
    // above done and are served on the next turn.
    if (asked != 0) {
      std::vector<absl::StatusOr<std::string>> outcome = ReloadAll();
      MutexLock lock(&reload_mu_);
      reload_outcome_ = std::move(outcome);
      reloads_done_ = asked;
    } else if (Clock::now() >= next_look) {
      CheckFile();
      next_look = Clock::now() + interval;
    }
  }
}

std::optional<std::vector<absl::StatusOr<std::string>>> GeoLocator::Reload() {
  MutexLock lock(&reload_mu_);
  // Watch is already gone, so no thread would serve the request.
  if (watch_ended_) return std::nullopt;
  ++reloads_asked_;
  // Waits until done catches up with asked, which may include requests made after this one, so a
  // caller can wait through a second ReloadAll.
  Await(&reload_mu_, absl::Condition(this, &GeoLocator::ServedSeen));
  if (reloads_done_ != reloads_asked_) return std::nullopt;  // Watch ended
  return reload_outcome_;
}

std::vector<absl::StatusOr<std::string>> GeoLocator::ReloadAll() {
  std::vector<absl::StatusOr<std::string>> outcome;
  for (size_t i = 0; i < files_.size(); ++i) {
    File& file = files_[i];
    // Taken before the open. On failure it becomes seen, so CheckFile does not treat the same file
    // as newly settled.
    const GeoDatabase::FileId now = StatPath(file.path);
    absl::StatusOr<std::shared_ptr<const GeoDatabase>> db =
        GeoDatabase::Open(file.path);
    if (!db.ok()) {
      file.seen = now;
      // A file still being written is looked at again when it settles.
      if (!absl::IsUnavailable(db.status())) file.rejected = now;
      outcome.push_back(OpenFailure(file.path, db.status()));
      continue;
    }
    // On success, seen is the copied file's identity, which is also the loaded one, so CheckFile
    // finds nothing to do.
    file.seen = (*db)->file_id();
    file.rejected.reset();
    Install(i, *std::move(db));
    outcome.push_back(Description(i));
  }
  return outcome;
}

void GeoLocator::Install(size_t file, std::shared_ptr<const GeoDatabase> db) {
  // Only Watch's thread replaces the set, so the copy misses nothing.
  MutexLock lock(&db_mu_);
  // Copy-on-write: lookups holding the old vector keep it and its databases alive until they drop
  // it.
  auto next = std::make_shared<Databases>(*dbs_);
  (*next)[file] = std::move(db);
  dbs_ = std::move(next);
  // The new generation makes every cached address in every shard stale at once.
  generation_.fetch_add(1, std::memory_order_release);
}

bool GeoLocator::CheckFile() {
  bool loaded_any = false;
  for (size_t i = 0; i < files_.size(); ++i) {
    File& file = files_[i];
    const GeoDatabase::FileId now = StatPath(file.path);
    uint64_t generation = 0;
    // The identity of the database now loaded for this path.
    const GeoDatabase::FileId loaded = (*Current(generation))[i]->file_id();
    // Settled means the same identity at this look and the previous one. Example: a file replaced
    // between looks differs from seen at the first look, so it is only recorded; at the next look
    // it matches and is opened.
    const bool settled = file.seen && *file.seen == now;
    file.seen = now;
    // Unchanged from the loaded file, or still changing: nothing to do.
    if (now == loaded || !settled) continue;
    // A file already refused at this identity is neither opened nor logged again.
    if (file.rejected && *file.rejected == now) continue;

    absl::StatusOr<std::shared_ptr<const GeoDatabase>> db =
        GeoDatabase::Open(file.path);
    if (!db.ok()) {
      if (absl::IsUnavailable(db.status())) continue;  // still being written
      file.rejected = now;
      Log("[geoip] %s: %s; se sigue usando la base anterior", file.path,
          db.status().message());
      continue;
    }
    Install(i, *std::move(db));
    file.rejected.reset();
    loaded_any = true;
    Log("[geoip] %s recargada: %s", file.path, Description(i));
  }
  return loaded_any;
}

std::vector<std::string> GeoLocator::paths() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const File& f : files_) out.push_back(f.path);
  return out;
}

std::string GeoLocator::Description(size_t file) const {
  uint64_t generation = 0;
  const std::shared_ptr<const Databases> dbs = Current(generation);
  // file must be below the number of paths; the index is not checked.
  const GeoDatabase& db = *(*dbs)[file];
  Timestamp built;
  built.unix_seconds = db.build_epoch();
  std::string text = db.type() + " de ";
  AppendRfc3339(text, built);
  return text;
}

GeoStats GeoLocator::Stats() const {
  GeoStats s;
  uint64_t generation = 0;
  // One snapshot of the set, so a concurrent Install cannot mix old and new entries.
  const std::shared_ptr<const Databases> dbs = Current(generation);
  s.files.reserve(dbs->size());
  for (size_t i = 0; i < dbs->size(); ++i) {
    const GeoDatabase& db = *(*dbs)[i];
    s.files.push_back(
        GeoFileStats{db.type(), db.build_epoch(), files_[i].path});
  }
  // files is never empty, since Open refuses an empty path list, so the first entry is always
  // there.
  s.type = s.files[0].type;
  s.build_epoch = s.files[0].build_epoch;
  s.path = s.files[0].path;
  // Each count is read on its own: a lookup running meanwhile may show in
  // one and not yet in another.
  s.not_found = not_found_.load(std::memory_order_relaxed);
  s.cache_hits = cache_hits_.load(std::memory_order_relaxed);
  s.lookups = lookups_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace stormtap
