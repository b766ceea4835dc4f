#include "http/static/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "absl/strings/str_format.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/time.h"
#include "http/mime.h"
#include "http/reply.h"
#include "http/url.h"

// Defined by the build: the page assembled from web/src/.
std::string_view EmbeddedIndexHtml();

namespace stormtap::http {

namespace {

// ---------------------------------------------------------------------------
// File trees

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

struct DirListing {
  bool ok = false;
  std::string error;
  std::vector<DirEntry> entries;
};

// One opened file or directory of a tree.
class Node {
 public:
  virtual ~Node() = default;
  bool is_dir = false;
  int64_t size = 0;
  bool has_mtime = false;  // false for the built-in tree
  int64_t mtime = 0;       // seconds since the epoch, sub-second part dropped

  // Appends exactly n bytes from offset off; false when they cannot be read.
  virtual bool ReadAt(int64_t off, int64_t n, std::string& out) const = 0;
  virtual DirListing ReadDir() const = 0;
};

struct OpenResult {
  std::unique_ptr<Node> node;
  unsigned status = 0;  // 404, 403 or 500 when node is null
};

class Tree {
 public:
  virtual ~Tree() = default;
  // name is a cleaned, rooted path ("/", "/docs/a.txt").
  virtual OpenResult open(const std::string& name) const = 0;
};

// --- the local file system --------------------------------------------------

class FdNode final : public Node {
 public:
  explicit FdNode(int fd) : fd_(fd) {}
  ~FdNode() override { ::close(fd_); }
  FdNode(const FdNode&) = delete;
  FdNode& operator=(const FdNode&) = delete;

  bool ReadAt(int64_t off, int64_t n, std::string& out) const override {
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(n));
    int64_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out.data() + base + done,
                          static_cast<size_t>(n - done), off + done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out.resize(base);
        return false;
      }
      done += r;
    }
    return true;
  }

  DirListing ReadDir() const override {
    DirListing l;
    int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      l.error = std::strerror(errno);
      return l;
    }
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      l.error = std::strerror(errno);
      ::close(dfd);
      return l;
    }
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          l.error = std::strerror(errno);
          ::closedir(d);
          l.entries.clear();
          return l;
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(st.st_mode);
      }
      l.entries.push_back({std::string(name), dir});
    }
    ::closedir(d);
    l.ok = true;
    return l;
  }

 private:
  int fd_;
};

unsigned StatusForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

class DirTree final : public Tree {
 public:
  explicit DirTree(std::string root)
      : root_(root.empty() ? "." : std::move(root)) {}

  OpenResult open(const std::string& name) const override {
    // name is cleaned and rooted, so it holds no ".." and stays under the root.
    // A NUL byte could only cut the path short: no such file can exist.
    if (name.find('\0') != std::string::npos) return {nullptr, 404};
    const std::string full = root_ + name;
    // O_NONBLOCK keeps a FIFO in the tree from stalling the request.
    int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return {nullptr, StatusForErrno(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return {nullptr, StatusForErrno(err)};
    }
    auto node = std::make_unique<FdNode>(fd);
    node->is_dir = S_ISDIR(st.st_mode);
    node->size = st.st_size;
    node->mtime = st.st_mtim.tv_sec;
    // The epoch itself counts as "no time", as an unset time would.
    node->has_mtime = !(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0);
    return {std::move(node), 0};
  }

 private:
  std::string root_;
};

// --- the built-in tree ------------------------------------------------------

class MemFile final : public Node {
 public:
  explicit MemFile(std::string_view data) : data_(data) {
    size = static_cast<int64_t>(data.size());
  }
  bool ReadAt(int64_t off, int64_t n, std::string& out) const override {
    if (off < 0 || n < 0 || off + n > size) return false;
    out.append(data_.substr(static_cast<size_t>(off), static_cast<size_t>(n)));
    return true;
  }
  DirListing ReadDir() const override { return {false, "not a directory", {}}; }

 private:
  std::string_view data_;
};

class MemRoot final : public Node {
 public:
  MemRoot() { is_dir = true; }
  bool ReadAt(int64_t, int64_t, std::string&) const override { return false; }
  DirListing ReadDir() const override {
    return {true, {}, {{"index.html", false}}};
  }
};

class EmbeddedTree final : public Tree {
 public:
  OpenResult open(const std::string& name) const override {
    if (name == "/") return {std::make_unique<MemRoot>(), 0};
    if (name == "/index.html")
      return {std::make_unique<MemFile>(EmbeddedIndexHtml()), 0};
    return {nullptr, 404};
  }
};

// ---------------------------------------------------------------------------
// Conditional requests (no entity tags are ever generated)

enum class Cond { kNone, kIsTrue, kIsFalse };

std::string_view TrimOws(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Splits the first entity tag off s; the tag is empty when s holds none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOws(s);
  size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool IsGetOrHead(const Request& req) {
  auto m = req.method_string();
  return m == "GET" || m == "HEAD";
}

std::string_view Header(const Request& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? std::string_view{} : std::string_view(it->value());
}

// Whether a list of entity tags holds "*". With no tag of ours, only "*"
// can ever match an If-Match or If-None-Match list.
bool TagListHasStar(std::string_view v) {
  for (;;) {
    v = TrimOws(v);
    if (v.empty()) return false;
    if (v[0] == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v[0] == '*') return true;
    auto [tag, rest] = ScanETag(v);
    if (tag.empty()) return false;
    v = rest;
  }
}

Cond CheckIfMatch(const Request& req) {
  std::string_view im = Header(req, "If-Match");
  if (im.empty()) return Cond::kNone;
  return TagListHasStar(im) ? Cond::kIsTrue : Cond::kIsFalse;
}

Cond CheckIfUnmodifiedSince(const Request& req, const Node& n) {
  std::string_view v = Header(req, "If-Unmodified-Since");
  if (v.empty() || !n.has_mtime) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return n.mtime <= *t ? Cond::kIsTrue : Cond::kIsFalse;
}

Cond CheckIfNoneMatch(const Request& req) {
  std::string_view v = Header(req, "If-None-Match");
  if (v.empty()) return Cond::kNone;
  return TagListHasStar(v) ? Cond::kIsFalse : Cond::kIsTrue;
}

Cond CheckIfModifiedSince(const Request& req, const Node& n) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view v = Header(req, "If-Modified-Since");
  if (v.empty() || !n.has_mtime) return Cond::kNone;
  auto t = ParseHttpDate(v);
  if (!t) return Cond::kNone;
  return n.mtime <= *t ? Cond::kIsFalse : Cond::kIsTrue;
}

// If-Range: an entity tag never matches ours; a date must equal the file's.
Cond CheckIfRange(const Request& req, const Node& n) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view v = Header(req, "If-Range");
  if (v.empty()) return Cond::kNone;
  if (!ScanETag(v).first.empty()) return Cond::kIsFalse;
  if (!n.has_mtime) return Cond::kIsFalse;
  auto t = ParseHttpDate(v);
  return t && *t == n.mtime ? Cond::kIsTrue : Cond::kIsFalse;
}

void WriteNotModified(Response& res) {
  res.erase(bhttp::field::content_type);
  res.erase(bhttp::field::content_length);
  res.erase(bhttp::field::content_encoding);
  res.result(bhttp::status::not_modified);
  res.body().clear();
}

// Returns true when the preconditions already answered the request; else
// rangeHeader is the Range value still to honour ("" for none).
bool CheckPreconditions(const Request& req, Response& res, const Node& n,
                        std::string_view& range_header) {
  Cond c = CheckIfMatch(req);
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(req, n);
  if (c == Cond::kIsFalse) {
    res.result(bhttp::status::precondition_failed);
    res.body().clear();
    return true;
  }
  switch (CheckIfNoneMatch(req)) {
    case Cond::kIsFalse:
      if (IsGetOrHead(req)) {
        WriteNotModified(res);
      } else {
        res.result(bhttp::status::precondition_failed);
        res.body().clear();
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(req, n) == Cond::kIsFalse) {
        WriteNotModified(res);
        return true;
      }
      break;
    case Cond::kIsTrue:
      break;
  }
  range_header = Header(req, "Range");
  if (!range_header.empty() && CheckIfRange(req, n) == Cond::kIsFalse)
    range_header = {};
  return false;
}

// ---------------------------------------------------------------------------
// Replies

// A redirect relative to the request's own path, keeping its query.
void LocalRedirect(Response& res, const Target& t, std::string location) {
  if (!t.raw_query.empty()) {
    location.push_back('?');
    location.append(t.raw_query);
  }
  res.set(bhttp::field::location, location);
  res.result(bhttp::status::moved_permanently);
  res.body().clear();
}

// The last element of a slash-separated path ("/" for only slashes, "." for
// "").
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// The extension of the last path element, with its dot; "" when none.
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" +
         std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string b;
  b.reserve(60);
  for (int i = 0; i < 30; ++i) {
    auto v = static_cast<unsigned>(rng() & 0xff);
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

void DirList(Response& res, const Node& dir, const std::string& name) {
  DirListing l = dir.ReadDir();
  if (!l.ok) {
    Log("error al leer el directorio %s: %s", Quote(name).c_str(),
        l.error.c_str());
    res.erase(bhttp::field::last_modified);
    WriteError(res, "Error reading directory", 500);
    return;
  }
  std::sort(
      l.entries.begin(), l.entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" "
      "content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : l.entries) {
    std::string n = e.name;
    if (e.is_dir) n.push_back('/');
    std::string href = EscapePath(n);
    // A colon in the first segment would read as a scheme: make it relative.
    if (std::string_view(n).substr(0, n.find('/')).find(':') !=
        std::string_view::npos)
      href = "./" + href;
    body += "<a href=\"" + href + "\">" + HtmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.result(bhttp::status::ok);
  res.body() = std::move(body);
}

void FailRead(Response& res) {
  res.erase(bhttp::field::last_modified);
  WriteError(res, "500 Internal Server Error", 500);
}

void ServeContent(const Request& req, Response& res, std::string_view name,
                  const Node& f) {
  if (f.has_mtime)
    res.set(bhttp::field::last_modified, FormatHttpDate(f.mtime));
  std::string_view range_header;
  if (CheckPreconditions(req, res, f, range_header)) return;

  const int64_t size = f.size;
  std::string ctype = TypeByExtension(Extension(name));
  if (ctype.empty()) {
    std::string head;
    if (!f.ReadAt(0, std::min<int64_t>(size, 512), head)) return FailRead(res);
    ctype = DetectContentType(head);
  }

  RangeSpec asked = ParseRange(range_header, size);
  if (asked.error == RangeError::kInvalid) {
    res.erase(bhttp::field::last_modified);
    return WriteError(res, "invalid range", 416);
  }
  if (asked.error == RangeError::kNoOverlap) {
    if (size != 0) {
      res.erase(bhttp::field::last_modified);
      res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      return WriteError(res, "invalid range: failed to overlap", 416);
    }
    // Some clients send a Range with every request: an empty file goes whole.
    asked.ranges.clear();
  }
  int64_t sum = 0;
  for (const ByteRange& r : asked.ranges) sum += r.length;
  // More bytes than the file holds: a careless or hostile client; send it
  // whole.
  if (sum > size) asked.ranges.clear();

  // HEAD needs the length only: the file's bytes are counted, not read.
  const bool head = req.method() == bhttp::verb::head;
  int64_t skipped = 0;
  std::string body;
  auto content = [&](int64_t off, int64_t n) {
    if (head) {
      skipped += n;
      return true;
    }
    return f.ReadAt(off, n, body);
  };
  if (asked.ranges.size() == 1) {
    const ByteRange& r = asked.ranges[0];
    if (!content(r.start, r.length)) return FailRead(res);
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_range, ContentRange(r, size));
    res.set(bhttp::field::content_type, ctype);
  } else if (asked.ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    for (size_t i = 0; i < asked.ranges.size(); ++i) {
      const ByteRange& r = asked.ranges[i];
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: " + ContentRange(r, size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      if (!content(r.start, r.length)) return FailRead(res);
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.result(bhttp::status::partial_content);
    res.set(bhttp::field::content_type,
            "multipart/byteranges; boundary=" + boundary);
  } else {
    if (!content(0, size)) return FailRead(res);
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, ctype);
  }
  res.set(bhttp::field::accept_ranges, "bytes");
  res.set(bhttp::field::content_length,
          std::to_string(static_cast<int64_t>(body.size()) + skipped));
  if (head) body.clear();
  res.body() = std::move(body);
}

void ServeFile(const Tree& tree, const Request& req, Response& res) {
  auto target = ParseTarget(req.target());
  if (!target) return WriteError(res, "400 Bad Request", 400);
  std::string upath = target->path;
  if (upath.empty() || upath[0] != '/') upath.insert(0, "/");

  constexpr std::string_view kIndex = "/index.html";
  if (upath.ends_with(kIndex)) return LocalRedirect(res, *target, "./");

  const std::string name = PathClean(upath);
  OpenResult opened = tree.open(name);
  if (!opened.node) {
    switch (opened.status) {
      case 404:
        return WriteError(res, "404 page not found", 404);
      case 403:
        return WriteError(res, "403 Forbidden", 403);
      default:
        return WriteError(res, "500 Internal Server Error", 500);
    }
  }
  std::unique_ptr<Node> node = std::move(opened.node);

  // Canonical form: a directory ends in "/", a file does not.
  if (node->is_dir) {
    if (upath.back() != '/')
      return LocalRedirect(res, *target, std::string(BaseName(upath)) + "/");
  } else if (upath.back() == '/') {
    std::string_view base = BaseName(upath);
    if (base == "/" || base == ".") base = {};
    return LocalRedirect(res, *target, "../" + std::string(base));
  }

  std::string file_name(BaseName(name));
  if (node->is_dir) {
    std::string index =
        (name == "/" ? std::string() : name) + std::string(kIndex);
    OpenResult idx = tree.open(index);
    if (idx.node && !idx.node->is_dir) {
      node = std::move(idx.node);
      file_name = "index.html";
    }
  }

  if (node->is_dir) {
    if (CheckIfModifiedSince(req, *node) == Cond::kIsFalse)
      return WriteNotModified(res);
    if (node->has_mtime)
      res.set(bhttp::field::last_modified, FormatHttpDate(node->mtime));
    return DirList(res, *node, name);
  }
  ServeContent(req, res, file_name, *node);
}

// --- dates ------------------------------------------------------------------

constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// A cursor over a date text; every step fails once anything does not fit.
struct DateScanner {
  std::string_view s;
  bool ok = true;

  static bool EqFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  void lit(std::string_view l) {
    if (ok && s.substr(0, l.size()) == l) {
      s.remove_prefix(l.size());
    } else {
      ok = false;
    }
  }
  // One of the names, either cut to its first three letters or whole.
  int name(const char* const* names, int count, bool whole) {
    if (!ok) return -1;
    for (int i = 0; i < count; ++i) {
      std::string_view n = names[i];
      if (!whole) n = n.substr(0, 3);
      if (EqFold(s.substr(0, n.size()), n)) {
        s.remove_prefix(n.size());
        return i;
      }
    }
    ok = false;
    return -1;
  }
  int num(size_t min_digits, size_t max_digits) {
    if (!ok) return -1;
    size_t i = 0;
    int v = 0;
    while (i < max_digits && i < s.size() && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i < min_digits) {
      ok = false;
      return -1;
    }
    s.remove_prefix(i);
    return v;
  }
  // A zone name: letters only; every one is taken as UTC.
  void zone() {
    size_t i = 0;
    while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
    if (!ok || i < 3 || i > 5) {
      ok = false;
      return;
    }
    s.remove_prefix(i);
  }
};

std::optional<int64_t> MakeTime(int64_t y, int mon, int d, int h, int mi,
                                int sec) {
  if (mon < 0 || mon > 11 || d < 1 ||
      d > static_cast<int>(DaysInMonth(y, static_cast<unsigned>(mon + 1))) ||
      h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  return DaysFromCivil(y, static_cast<unsigned>(mon + 1),
                       static_cast<unsigned>(d)) *
             86400 +
         h * 3600 + mi * 60 + sec;
}

}  // namespace

Handler EmbeddedFiles() {
  auto tree = std::make_shared<EmbeddedTree>();
  return
      [tree](const Request& req, Response& res) { ServeFile(*tree, req, res); };
}

Handler DirFiles(std::string dir) {
  auto tree = std::make_shared<DirTree>(std::move(dir));
  return
      [tree](const Request& req, Response& res) { ServeFile(*tree, req, res); };
}

RangeSpec ParseRange(std::string_view s, int64_t size) {
  RangeSpec out;
  if (s.empty()) return out;
  constexpr std::string_view kPrefix = "bytes=";
  auto invalid = [] { return RangeSpec{RangeError::kInvalid, {}}; };
  if (!s.starts_with(kPrefix)) return invalid();
  s.remove_prefix(kPrefix.size());

  auto parse_num = [](std::string_view d) -> std::optional<int64_t> {
    if (d.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return std::nullopt;
      if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };

  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOws(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view first = TrimOws(ra.substr(0, dash));
      std::string_view last = TrimOws(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parse_num(last);
        if (!n) return invalid();
        int64_t len = std::min(*n, size);
        r.start = size - len;
        r.length = len;
      } else {
        auto start = parse_num(first);
        if (!start) return invalid();
        r.start = *start;
        if (r.start >= size) {
          // Begins after the end: overlaps nothing, whatever its end says.
        } else if (last.empty()) {
          r.length = size - r.start;
        } else {
          auto end = parse_num(last);
          if (!end || *start > *end) return invalid();
          r.length = std::min(*end, size - 1) - r.start + 1;
        }
      }
      // A range starting past the end, or a suffix of nothing, selects no byte.
      if (r.start >= size || r.length <= 0) {
        no_overlap = true;
      } else {
        out.ranges.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && out.ranges.empty()) out.error = RangeError::kNoOverlap;
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateScanner d{s};
    d.name(kDays, 7, false);
    d.lit(", ");
    int day = d.num(2, 2);
    d.lit(" ");
    int mon = d.name(kMonths, 12, false);
    d.lit(" ");
    int year = d.num(4, 4);
    d.lit(" ");
    int h = d.num(1, 2);
    d.lit(":");
    int mi = d.num(2, 2);
    d.lit(":");
    int sec = d.num(2, 2);
    d.lit(" GMT");
    if (d.ok && d.s.empty()) return MakeTime(year, mon, day, h, mi, sec);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    DateScanner d{s};
    d.name(kDays, 7, true);
    d.lit(", ");
    int day = d.num(2, 2);
    d.lit("-");
    int mon = d.name(kMonths, 12, false);
    d.lit("-");
    int yy = d.num(2, 2);
    d.lit(" ");
    int h = d.num(1, 2);
    d.lit(":");
    int mi = d.num(2, 2);
    d.lit(":");
    int sec = d.num(2, 2);
    d.lit(" ");
    d.zone();
    if (d.ok && d.s.empty())
      return MakeTime(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, mi, sec);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    DateScanner d{s};
    d.name(kDays, 7, false);
    d.lit(" ");
    int mon = d.name(kMonths, 12, false);
    d.lit(" ");
    if (d.ok && d.s.substr(0, 1) == " ") d.s.remove_prefix(1);
    int day = d.num(1, 2);
    d.lit(" ");
    int h = d.num(1, 2);
    d.lit(":");
    int mi = d.num(2, 2);
    d.lit(":");
    int sec = d.num(2, 2);
    d.lit(" ");
    int year = d.num(4, 4);
    if (d.ok && d.s.empty()) return MakeTime(year, mon, day, h, mi, sec);
  }
  return std::nullopt;
}

std::string FormatHttpDate(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  int wd =
      static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return absl::StrFormat(
      "%.3s, %02u %.3s %04lld %02d:%02d:%02d GMT", kDays[wd], d, kMonths[m - 1],
      static_cast<long long>(y), static_cast<int>(secs / 3600),
      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
}

}  // namespace stormtap::http
