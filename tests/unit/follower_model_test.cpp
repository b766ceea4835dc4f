// Randomized model test of the log follower: a seeded generator plays appends,
// partial lines, rotations (with late writes to the renamed files),
// truncations with and without a rotated copy made at any moment, and symlink
// switches against real files while Tail follows the path on its own thread,
// with or without inotify, and a model of the follower's rules checks what
// came out: every line it must deliver arrived exactly once and in order,
// and nothing arrived that was never written whole.
//
// STORMTAP_MODEL_SEQUENCES=N plays N sequences (default 400);
// STORMTAP_MODEL_SEED=S starts at seed S (sequence i uses seed S+i), so
// STORMTAP_MODEL_SEED=S STORMTAP_MODEL_SEQUENCES=1 replays one failing seed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "ingest/follower.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 5ms;
// Generous: the machine may be loaded, and a reopen that loses a race with
// a rename waits a whole second before it tries again.
constexpr auto kDeadline = 20s;
// The longest line, line feed included, that is delivered however the
// follower's reads cut it; and the longest that can still arrive when its
// beginning was held from an earlier read pass.
constexpr size_t kLimit = LineReader::kSize;
constexpr size_t kJoinedLimit = 2 * LineReader::kSize;

uint64_t EnvNumber(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return dflt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == '\0') ? n : dflt;
}

// prefix followed by n in decimal. (Spelled out: g++ 12 warns falsely about
// a string literal added to a temporary string.)
template <class N>
std::string Num(const char* prefix, N n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

template <class F>
bool WaitFor(F cond, std::chrono::milliseconds deadline = kDeadline) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

std::string Printable(std::string_view s, size_t max = 60) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "...";
  return out;
}

// Lines handed to onLine, gathered from the follower's thread.
class Recorder {
 public:
  void add(std::string_view l) {
    std::lock_guard lk(mu_);
    got_.emplace_back(l);
  }
  // Copies of the lines from index i on.
  std::vector<std::string> from(size_t i) const {
    std::lock_guard lk(mu_);
    if (i >= got_.size()) return {};
    return {got_.begin() + static_cast<std::ptrdiff_t>(i), got_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

// Every written line begins with its number in angle brackets; the rest of
// it never contains '<', so a torn or merged line cannot pass for a whole one.
std::optional<uint64_t> LineNumber(std::string_view text) {
  if (text.size() < 3 || text[0] != '<') return std::nullopt;
  uint64_t n = 0;
  size_t i = 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  if (i == 1 || i >= text.size() || text[i] != '>') return std::nullopt;
  return n;
}

// What the follower's rules say about one line, whatever the timing:
// sure: at most kLimit bytes with its end of line, delivered whole whenever
//   the follower reads the file past it;
// mayDrop: longer but within kJoinedLimit, delivered whole if a read pass
//   happened to hold its beginning, otherwise dropped;
// never: longer still, or in the file before the follower first opened it
//   at its end;
// mayLose: written after a rotated copy was made and before the truncation
//   that followed it: in no file once truncated, so delivered only if the
//   follower read the live file past it in between.
enum class Kind { kSure, kMayDrop, kNever, kMayLose };

struct Line {
  int file = 0;
  Kind kind = Kind::kSure;
  std::string bytes;  // as written, end of line included
  std::string text;   // as it must arrive
  size_t written = 0;
  uint64_t done =
      0;  // completion order (its line feed written); 0 while partial
  bool late = false;  // completed after another file had taken the path
};

struct File {
  std::string name;  // where it is on disk now
  int gen = -1;      // order in which files took the path; -1 before
  // Known to have been followed: a line of it arrived while it was at the path.
  bool opened = false;
  bool superseded = false;  // another file has taken the path since it left
  int64_t size = 0;
  int pending = -1;  // line written only in part
};

// What the sequences exercised, to show that both sides of each
// timing-dependent outcome occur.
struct Tally {
  uint64_t ops = 0, lines = 0, must_arrive = 0, late_in = 0, late_out = 0,
           long_in = 0, long_out = 0, unknown_followed = 0, unknown_skipped = 0,
           truncations = 0, rotations = 0, copies = 0, copies_read = 0,
           lost_in = 0, lost_out = 0, inotify_off = 0;
};

class ModelRun {
 public:
  ModelRun(uint64_t seed, Tally& tally)
      : seed_(seed), rng_(seed), tally_(tally) {}
  ModelRun(const ModelRun&) = delete;
  ModelRun& operator=(const ModelRun&) = delete;
  ~ModelRun() {
    StopFollower();
    if (log_fd_ >= 0) {
      SetLogFd(STDERR_FILENO);
      ::close(log_fd_);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Plays one sequence: empty when the follower kept every promise,
  // otherwise what went wrong followed by the operations played.
  std::string play() {
    bool ok = SetUp() && PlayOps() && settle();
    StopFollower();
    if (ok) ok = check();
    if (ok) {
      tally_.ops += ops_.size();
      tally_.lines += lines_.size();
      tally_.truncations += truncations_;
      tally_.rotations += LogCount("archivo rotado");
      tally_.copies += copies_;
      tally_.copies_read += LogCount("copia rotada");
      tally_.inotify_off += inotify_ ? 0 : 1;
      return {};
    }
    std::ostringstream out;
    out << "seed " << seed_ << " ("
        << (symlink_ ? "path is a symlink" : "plain path")
        << (from_start_ ? ", from start" : ", from end")
        << (inotify_ ? "" : ", no inotify") << "): " << failure_
        << "\noperations:\n";
    for (auto& op : ops_) out << "  " << op << "\n";
    out << "arrived:";
    auto got = rec_.from(0);
    for (size_t i = 0; i < got.size() && i < 300; i++) {
      if (auto n = LineNumber(got[i]))
        out << " #" << *n;
      else
        out << " \"" << Printable(got[i], 20) << "\"";
    }
    out << (got.size() > 300 ? " ...\n" : "\n");
    out << "replay: STORMTAP_MODEL_SEED=" << seed_
        << " STORMTAP_MODEL_SEQUENCES=1";
    return out.str();
  }

 private:
  size_t pick(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
  }
  bool chance(int pct) { return pick(0, 99) < static_cast<size_t>(pct); }
  bool fail(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }
  std::string fname(int f) const { return Num("f", f); }
  std::string SysErr(const std::string& what) const {
    return what + ": " + std::strerror(errno);
  }

  // ---- set-up and tear-down

  bool SetUp() {
    std::string tmpl =
        (fs::temp_directory_path() / "tailmodel-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(SysErr("mkdtemp"));
    dir_ = tmpl;
    log_path_ = dir_ + "/process.log";
    log_fd_ = ::open(log_path_.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd_ < 0) return fail(SysErr("open process log"));
    SetLogFd(log_fd_);

    symlink_ = chance(30);
    from_start_ = chance(50);
    inotify_ = chance(70);
    path_ = dir_ + "/access.log";
    int f = AddFile(symlink_ ? dir_ + "/t0.log" : path_);
    if (!CreateFile(f)) return false;
    if (symlink_ && ::symlink("t0.log", path_.c_str()) != 0)
      return fail(SysErr("symlink"));
    TakePath(f);

    // Existing content: read only with fromStart. Without it the follower
    // starts at the end, so the content then ends with a whole line.
    size_t n = pick(0, 3);
    std::string buf;
    std::vector<int> ls;
    for (size_t i = 0; i < n; i++) {
      ls.push_back(NewLine(f));
      buf += lines_[static_cast<size_t>(ls.back())].bytes;
    }
    if (!put(f, buf)) return false;
    for (int l : ls)
      complete(l, from_start_ ? std::optional<Kind>{} : Kind::kNever);
    std::string op = "start: " + fname(f) + " holds " + describe(ls);
    if (from_start_ && chance(30)) {
      if (!StartPartial(f)) return false;
      op += " and the beginning of " +
            describe({files_[static_cast<size_t>(f)].pending});
    }
    ops_.push_back(op);

    // The grace period outlasts any sequence: the files renamed away (the
    // model writes late only to the last two) are read until the end.
    TailOptions options;
    options.grace = std::chrono::hours(1);
    options.inotify = inotify_;
    follower_ = std::jthread([this, options](std::stop_token st) {
      Tail(
          st, path_, from_start_, kPoll,
          [this](std::string_view l) { rec_.add(l); }, options);
    });
    if (!WaitFor([&] { return LogCount("[tail] siguiendo ") >= 1; }))
      return fail("the follower never logged that it opened the file");
    files_[static_cast<size_t>(f)].opened = true;
    return true;
  }

  void StopFollower() {
    if (follower_.joinable()) {
      follower_.request_stop();
      follower_.join();
    }
  }

  // ---- the files

  int AddFile(std::string name) {
    File fl;
    fl.name = std::move(name);
    files_.push_back(fl);
    return static_cast<int>(files_.size()) - 1;
  }

  bool CreateFile(int f) {
    int fd = ::open(files_[static_cast<size_t>(f)].name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
      return fail(SysErr("create " + files_[static_cast<size_t>(f)].name));
    ::close(fd);
    return true;
  }

  // f now names the path: the file that left it last is superseded.
  void TakePath(int f) {
    if (detached_ >= 0)
      files_[static_cast<size_t>(detached_)].superseded = true;
    detached_ = -1;
    files_[static_cast<size_t>(f)].gen = next_gen_++;
    at_path_ = f;
  }

  // The file at the path leaves it, with nothing in its place yet.
  void LeavePath() {
    detached_ = at_path_;
    at_path_ = -1;
  }

  bool put(int f, std::string_view bytes) {
    if (bytes.empty()) return true;
    File& fl = files_[static_cast<size_t>(f)];
    int fd = ::open(fl.name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return fail(SysErr("open " + fl.name));
    fl.size += static_cast<int64_t>(bytes.size());
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return fail(SysErr("write " + fl.name));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
  }

  // ---- the lines

  // A new line for file f, not yet written. Mostly short; some near the
  // 65,536-byte limit on either side, some that can only arrive joined, some
  // that can never arrive; some end in CRLF or several CRs, some carry a CR
  // inside.
  int NewLine(int f, bool force_short = false) {
    int id = static_cast<int>(lines_.size());
    std::string tag = Num("<", id) + ">";
    size_t r = pick(0, 99);
    size_t total;
    if (force_short || r < 68) {
      total = pick(24, 120);
    } else if (r < 82) {
      total = pick(121, 6000);
    } else if (r < 90) {
      total = kLimit - 3 + pick(0, 6);
    } else if (r < 96) {
      total = chance(25) ? kJoinedLimit : pick(kLimit + 4, kJoinedLimit);
    } else {
      total = kJoinedLimit + pick(1, 3000);
    }
    size_t e = pick(0, 99);
    std::string eol = e < 75 ? "\n" : e < 95 ? "\r\n" : "\r\r\n";
    Line l;
    l.file = f;
    l.text = tag;
    size_t payload = total - tag.size() - eol.size();
    l.text.reserve(total);
    uint64_t bits = 0;
    for (size_t i = 0; i < payload; i++) {
      if (i % 12 == 0) bits = rng_();
      l.text += static_cast<char>('a' + bits % 26);
      bits /= 26;
    }
    if (payload > 2 && chance(10))
      l.text[tag.size() + pick(0, payload - 2)] = '\r';
    l.bytes = l.text + eol;
    l.kind = total <= kLimit         ? Kind::kSure
             : total <= kJoinedLimit ? Kind::kMayDrop
                                     : Kind::kNever;
    lines_.push_back(std::move(l));
    return id;
  }

  void complete(int id, std::optional<Kind> kind = {}) {
    Line& l = lines_[static_cast<size_t>(id)];
    l.done = ++completions_;
    l.late = files_[static_cast<size_t>(l.file)].superseded;
    if (kind) l.kind = *kind;
  }

  std::string describe(const std::vector<int>& ids) const {
    if (ids.empty()) return "nothing";
    std::string s;
    for (int id : ids) {
      const Line& l = lines_[static_cast<size_t>(id)];
      if (!s.empty()) s += " ";
      s += Num("#", id) + Num("(", l.bytes.size()) + "B";
      if (l.bytes.size() >= 2 && l.bytes[l.bytes.size() - 2] == '\r')
        s += ",cr";
      s += ")";
    }
    return s;
  }

  // Appends n new lines to f, first finishing the line f holds in part; in
  // one write or one write per line.
  bool AppendLines(int f, size_t n, const std::string& why,
                   std::vector<int>* out = nullptr, bool force_short = false) {
    File& fl = files_[static_cast<size_t>(f)];
    std::vector<int> ids;
    std::string finish;
    if (fl.pending >= 0) {
      Line& p = lines_[static_cast<size_t>(fl.pending)];
      finish = p.bytes.substr(p.written);
      ids.push_back(fl.pending);
    }
    for (size_t i = 0; i < n; i++) ids.push_back(NewLine(f, force_short));
    bool separate = ids.size() > 1 && chance(30);
    std::vector<int> fresh(ids.begin() + (fl.pending >= 0 ? 1 : 0), ids.end());
    ops_.push_back(
        why + " " + fname(f) + (fl.superseded ? " (superseded)" : "") + ": " +
        (fl.pending >= 0
             ? Num("finish #", fl.pending) + (fresh.empty() ? "" : ", then ")
             : "") +
        (fresh.empty() && fl.pending >= 0 ? "" : describe(fresh)) +
        (separate ? " one write each" : ""));
    fl.pending = -1;
    std::string buf;
    for (size_t i = 0; i < ids.size(); i++) {
      int id = ids[i];
      std::string_view bytes = lines_[static_cast<size_t>(id)].bytes;
      if (i == 0 && !finish.empty()) bytes = finish;
      if (separate) {
        if (!put(f, bytes)) return false;
        complete(id);
      } else {
        buf.append(bytes);
      }
    }
    if (!separate) {
      if (!put(f, buf)) return false;
      for (int id : ids) complete(id);
    }
    if (out) *out = ids;
    return true;
  }

  // Writes the beginning of a new line to f (any cut, also inside CRLF).
  bool StartPartial(int f, const char* why = nullptr) {
    File& fl = files_[static_cast<size_t>(f)];
    if (fl.pending >= 0) return true;
    int id = NewLine(f);
    Line& l = lines_[static_cast<size_t>(id)];
    l.written = pick(1, l.bytes.size() - 1);
    fl.pending = id;
    if (why)
      ops_.push_back(std::string(why) + " " + fname(f) + ": beginning of " +
                     describe({id}) + ", " + std::to_string(l.written) + "B");
    return put(f, std::string_view(l.bytes).substr(0, l.written));
  }

  // ---- synchronisation with the follower

  // Whether line id has arrived by now.
  bool arrived(uint64_t id) {
    for (auto& l : rec_.from(seen_up_to_)) {
      ++seen_up_to_;
      if (auto n = LineNumber(l)) seen_.insert(*n);
    }
    return seen_.count(id) > 0;
  }

  size_t LogCount(std::string_view needle) const {
    std::ifstream in(log_path_);
    size_t n = 0;
    for (std::string l; std::getline(in, l);)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Writes a marker line to the file at the path and waits until it
  // arrives: the follower then follows that file and has delivered every
  // line before it.
  bool sync(const char* why = "sync") {
    int f = at_path_;
    std::vector<int> ids;
    if (!AppendLines(f, 1, why, &ids, true)) return false;
    uint64_t marker = static_cast<uint64_t>(ids.back());
    if (!WaitFor([&] { return arrived(marker); }))
      return fail(
          Num("marker #", marker) + " in " + fname(f) +
          " did not arrive within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(kDeadline)
                  .count()) +
          " s");
    files_[static_cast<size_t>(f)].opened = true;
    return true;
  }

  // ---- the operations

  // Lines go to the file that left the path last, or the one before.
  int OldFile() {
    std::vector<int> old;
    for (int i = static_cast<int>(files_.size()) - 1; i >= 0 && old.size() < 2;
         i--)
      if (i != at_path_ && files_[static_cast<size_t>(i)].gen >= 0)
        old.push_back(i);
    if (old.empty()) return -1;
    return old[pick(0, old.size() - 1)];
  }

  // A new file takes the path, holding a few lines (and sometimes the
  // beginning of one) from the start.
  bool NewFileAtPath(const char* why) {
    int f;
    if (symlink_) {
      f = AddFile(dir_ + Num("/t", files_.size()) + ".log");
      if (!CreateFile(f)) return false;
    } else {
      f = AddFile(path_);
    }
    size_t n = pick(0, 3);
    bool partial = chance(20);
    if (symlink_) {
      // The new target is filled first, then the link is switched in one
      // rename.
      if (!FillNew(f, n, partial, why)) return false;
      std::string tmp = dir_ + "/next.lnk";
      std::string target =
          fs::path(files_[static_cast<size_t>(f)].name).filename().string();
      if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return fail(SysErr("symlink"));
      if (::rename(tmp.c_str(), path_.c_str()) != 0)
        return fail(SysErr("rename link"));
      if (at_path_ >= 0) LeavePath();
      TakePath(f);
    } else {
      if (!CreateFile(f)) return false;
      TakePath(f);
      if (!FillNew(f, n, partial, why)) return false;
    }
    return true;
  }

  bool FillNew(int f, size_t n, bool partial, const char* why) {
    std::vector<int> ids;
    std::string buf;
    for (size_t i = 0; i < n; i++) {
      ids.push_back(NewLine(f));
      buf += lines_[static_cast<size_t>(ids.back())].bytes;
    }
    ops_.push_back(std::string(why) + ": new " + fname(f) + " holding " +
                   describe(ids));
    if (!put(f, buf)) return false;
    for (int id : ids) complete(id);
    return !partial || StartPartial(f, "  and");
  }

  // The file at the path leaves it: renamed away, or the link pointed at a
  // name that does not exist yet.
  bool detach(const char* why) {
    int f = at_path_;
    if (symlink_) {
      dangling_target_ = dir_ + Num("/t", files_.size()) + ".log";
      std::string tmp = dir_ + "/next.lnk";
      std::string target = fs::path(dangling_target_).filename().string();
      if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return fail(SysErr("symlink"));
      if (::rename(tmp.c_str(), path_.c_str()) != 0)
        return fail(SysErr("rename link"));
      ops_.push_back(std::string(why) + ": link to missing " + target + ", " +
                     fname(f) + " stays");
    } else {
      std::string moved = path_ + Num(".", ++renames_);
      if (::rename(path_.c_str(), moved.c_str()) != 0)
        return fail(SysErr("rename"));
      files_[static_cast<size_t>(f)].name = moved;
      ops_.push_back(std::string(why) + ": " + fname(f) + " renamed to " +
                     fs::path(moved).filename().string());
    }
    LeavePath();
    return true;
  }

  // A file appears at the empty path.
  bool FillPath(const char* why) {
    if (!symlink_) return NewFileAtPath(why);
    int f = AddFile(dangling_target_);
    if (!CreateFile(f)) return false;
    TakePath(f);
    return FillNew(f, pick(0, 3), chance(20), why);
  }

  bool rotate() {
    const char* why = symlink_ ? "switch link" : "rotate";
    int old = at_path_;
    if (!symlink_) {
      if (!detach(why)) return false;
      if (chance(30) && !AppendLines(old, pick(1, 2), "  write to the renamed"))
        return false;
      if (chance(25)) {
        ops_.push_back("  pause");
        std::this_thread::sleep_for(kPoll * static_cast<int>(pick(2, 4)));
      }
    }
    if (!NewFileAtPath(why)) return false;
    if (chance(30)) return AppendLines(old, pick(1, 2), "  write to the old");
    return true;
  }

  // Copy-truncate, kept clear of the case the follower cannot notice (the
  // file growing back beyond its read offset before it looks): the follower
  // has read the file up to its last whole line, what is written before it
  // notices stays below that size, and nothing else happens until it has.
  bool truncate() {
    if (!sync("before truncating, sync")) return false;
    int f = at_path_;
    File& fl = files_[static_cast<size_t>(f)];
    int64_t before = fl.size;
    // Sometimes the beginning of a line is cut off with the rest: whatever
    // the follower held of it must not join the first line written after.
    if (chance(40)) {
      if (!StartPartial(f, "begin in")) return false;
      if (chance(50) && !pause()) return false;
    }
    if (::truncate(path_.c_str(), 0) != 0) return fail(SysErr("truncate"));
    if (fl.pending >= 0) ops_.push_back(Num("  #", fl.pending) + " abandoned");
    fl.pending = -1;
    fl.size = 0;
    std::vector<int> ids;
    std::string buf;
    while (chance(60)) {
      int id = NewLine(f, true);
      if (static_cast<int64_t>(buf.size() +
                               lines_[static_cast<size_t>(id)].bytes.size()) >=
          before) {
        lines_.pop_back();
        break;
      }
      ids.push_back(id);
      buf += lines_[static_cast<size_t>(id)].bytes;
    }
    ops_.push_back("truncate " + fname(f) + Num(" from ", before) +
                   "B, then write " + describe(ids));
    if (!put(f, buf)) return false;
    for (int id : ids) complete(id);
    ++truncations_;
    if (!WaitFor([&] {
          return LogCount("truncado; leyendo desde el inicio") >= truncations_;
        }))
      return fail("truncation of " + fname(f) + " not noticed");
    return true;
  }

  // Copy-truncate as logrotate does it, the copy made at any moment: after
  // a sync (the follower has read something of the file, by which it knows
  // the copy), lines and perhaps the beginning of one are written, the file
  // is copied under a rotated name, perhaps more is written (only the live
  // file holds it, and the truncation destroys it), then the file is
  // truncated and written again below the size the follower knew. Every line
  // in the copy arrives once: the follower has read it from the live file or
  // reads it from the copy.
  bool CopyTruncate() {
    if (!sync("before copying, sync")) return false;
    int f = at_path_;
    File& fl = files_[static_cast<size_t>(f)];
    const int64_t known = fl.size;
    if (chance(70) && !AppendLines(f, pick(1, 4), "write to")) return false;
    if (chance(30) && !pause()) return false;
    if (chance(30) && !StartPartial(f, "begin in")) return false;
    const std::string copy =
        path_ +
        (chance(50) ? Num(".", ++renames_) : Num("-20261216-", ++renames_));
    std::error_code ec;
    fs::copy_file(path_, copy, ec);  // follows the link as logrotate does
    if (ec) return fail("copy: " + ec.message());
    ++copies_;
    ops_.push_back("copy " + fname(f) + " to " +
                   fs::path(copy).filename().string());
    if (chance(40)) {
      std::vector<int> ids;
      if (!AppendLines(f, pick(1, 2), "  write after the copy to", &ids))
        return false;
      for (int id : ids) {
        Line& l = lines_[static_cast<size_t>(id)];
        if (l.kind != Kind::kNever) l.kind = Kind::kMayLose;
      }
      if (chance(30) && !StartPartial(f, "  begin in")) return false;
    }
    if (::truncate(path_.c_str(), 0) != 0) return fail(SysErr("truncate"));
    if (fl.pending >= 0) ops_.push_back(Num("  #", fl.pending) + " abandoned");
    fl.pending = -1;
    fl.size = 0;
    std::vector<int> ids;
    std::string buf;
    while (chance(60)) {
      int id = NewLine(f, true);
      if (static_cast<int64_t>(buf.size() +
                               lines_[static_cast<size_t>(id)].bytes.size()) >=
          known) {
        lines_.pop_back();
        break;
      }
      ids.push_back(id);
      buf += lines_[static_cast<size_t>(id)].bytes;
    }
    ops_.push_back("truncate " + fname(f) + Num(" known to ", known) +
                   "B, then write " + describe(ids));
    if (!put(f, buf)) return false;
    for (int id : ids) complete(id);
    ++truncations_;
    if (!WaitFor([&] {
          return LogCount("truncado; leyendo desde el inicio") >= truncations_;
        }))
      return fail("truncation of " + fname(f) + " not noticed");
    return true;
  }

  bool pause() {
    int polls = static_cast<int>(pick(2, 6));
    ops_.push_back(Num("pause ", polls) + " polls");
    std::this_thread::sleep_for(kPoll * polls);
    return true;
  }

  bool WriteOld() {
    int f = OldFile();
    if (f < 0) return true;
    if (files_[static_cast<size_t>(f)].pending >= 0 && chance(50))
      return AppendLines(f, 0, "finish in");
    if (chance(15)) return StartPartial(f, "begin in");
    return AppendLines(f, pick(1, 3), "write to");
  }

  bool PlayOps() {
    size_t n = pick(6, 22);
    for (size_t i = 0; i < n; i++) {
      bool ok = true;
      size_t r = pick(0, 99);
      if (at_path_ >= 0) {
        int f = at_path_;
        if (r < 32) {
          ok = AppendLines(f, pick(1, 4), "write to");
        } else if (r < 44) {
          ok = files_[static_cast<size_t>(f)].pending >= 0
                   ? AppendLines(f, 0, "finish in")
                   : StartPartial(f, "begin in");
        } else if (r < 56) {
          ok = rotate();
        } else if (r < 61) {
          // Several rotations in a row, most of them between two polls.
          size_t k = pick(2, 4);
          ops_.push_back(Num("burst of ", k) + " rotations");
          for (size_t j = 0; j < k && ok; j++) ok = rotate();
        } else if (r < 67) {
          ok = detach("leave path empty");
        } else if (r < 70) {
          ok = truncate();
        } else if (r < 76) {
          ok = CopyTruncate();
        } else if (r < 82) {
          ok = pause();
        } else if (r < 88) {
          ok = sync();
        } else {
          ok = WriteOld();
        }
      } else {
        if (r < 35) {
          ok = WriteOld();
        } else if (r < 55) {
          ok = pause();
        } else {
          ok = FillPath("fill path");
        }
      }
      if (!ok) return false;
    }
    return true;
  }

  // The path ends up naming a file that the follower is shown to follow.
  bool settle() {
    if (at_path_ < 0 && !FillPath("fill path")) return false;
    return sync("final sync");
  }

  // ---- the verdict

  bool check() {
    std::vector<std::string> got = rec_.from(0);
    std::vector<bool> arrived_line(lines_.size(), false);
    // Order: each file's lines in the order they were completed; a line
    // completed before another file took the path (early) arrives before
    // every line of the files that took the path after it. Late lines (read
    // in the grace period) may come between the newer files' lines.
    std::vector<std::pair<uint64_t, int>> last_of_file(files_.size(), {0, -1});
    int newest_gen = -1, newest_id = -1;
    for (size_t i = 0; i < got.size(); i++) {
      const std::string& text = got[i];
      auto n = LineNumber(text);
      if (!n || *n >= lines_.size() || lines_[*n].done == 0 ||
          lines_[*n].text != text)
        return fail(Num("delivery ", i) +
                    " was never written as a whole line: \"" + Printable(text) +
                    Num("\" (", text.size()) + "B)");
      const Line& l = lines_[*n];
      int id = static_cast<int>(*n);
      if (arrived_line[*n]) return fail(Num("#", id) + " delivered twice");
      if (l.kind == Kind::kNever)
        return fail(Num("#", id) + Num(" (", l.bytes.size()) +
                    "B) must never arrive");
      const int gen = files_[static_cast<size_t>(l.file)].gen;
      auto& last = last_of_file[static_cast<size_t>(l.file)];
      if (l.done < last.first)
        return fail(Num("#", id) + Num(" arrived after #", last.second) +
                    " of the same file, out of order");
      if (!l.late && gen < newest_gen)
        return fail(Num("#", id) + Num(" arrived after #", newest_id) +
                    " of a newer file, out of order");
      last = {l.done, id};
      if (gen > newest_gen) {
        newest_gen = gen;
        newest_id = id;
      }
      arrived_line[*n] = true;
    }

    for (size_t f = 0; f < files_.size(); f++) {
      // The lines of a file, completed while it was at the path (or
      // detached with nothing in its place) or late, after another file took
      // the path: all arrive if the follower ever opened the file (the late
      // ones in its grace period, which outlasts the sequence; the model
      // writes late only to the two files that left the path last, and more
      // are read on), and none when it never did.
      std::vector<int> all;
      for (size_t i = 0; i < lines_.size(); i++) {
        const Line& l = lines_[i];
        if (static_cast<size_t>(l.file) == f && l.done != 0 &&
            l.kind == Kind::kSure)
          all.push_back(static_cast<int>(i));
      }
      size_t in = 0;
      int missing = -1;
      for (int id : all) {
        const bool got_it = arrived_line[static_cast<size_t>(id)];
        if (lines_[static_cast<size_t>(id)].late)
          (got_it ? tally_.late_in : tally_.late_out)++;
        if (got_it)
          ++in;
        else if (missing < 0)
          missing = id;
      }
      if (!files_[f].opened && !all.empty())
        (in > 0 ? tally_.unknown_followed : tally_.unknown_skipped)++;
      if (files_[f].opened) tally_.must_arrive += all.size();
      if (missing >= 0 && (files_[f].opened || in > 0))
        return fail(
            Num("#", missing) + " in " + fname(static_cast<int>(f)) +
            (lines_[static_cast<size_t>(missing)].late ? " (written late)"
                                                       : "") +
            " never arrived" +
            (files_[f].opened ? "" : " though other lines of that file did"));
    }

    for (size_t i = 0; i < lines_.size(); i++) {
      if (lines_[i].done == 0) continue;
      if (lines_[i].kind == Kind::kMayDrop)
        (arrived_line[i] ? tally_.long_in : tally_.long_out)++;
      if (lines_[i].kind == Kind::kMayLose)
        (arrived_line[i] ? tally_.lost_in : tally_.lost_out)++;
    }

    auto rotations = LogCount("reabriendo");
    if (rotations != LogCount(": archivo rotado; reabriendo"))
      return fail(
          "the follower reopened after something other than a rotation");
    if (LogCount("truncado") != truncations_)
      return fail(Num("truncations noticed: ", LogCount("truncado")) +
                  ", made: " + std::to_string(truncations_));
    if (LogCount("no se puede abrir") != 0)
      return fail("an open failure was logged");
    return true;
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  bool symlink_ = false, from_start_ = false;
  std::string dir_, path_, log_path_, dangling_target_;
  int log_fd_ = -1;
  std::vector<File> files_;
  std::vector<Line> lines_;
  int at_path_ = -1, detached_ = -1, next_gen_ = 0, renames_ = 0;
  uint64_t completions_ = 0;
  size_t truncations_ = 0, copies_ = 0;
  bool inotify_ = true;
  std::vector<std::string> ops_;
  std::string failure_;
  Recorder rec_;
  size_t seen_up_to_ = 0;
  std::unordered_set<uint64_t> seen_;
  Tally& tally_;
  std::jthread follower_;  // last: stopped before anything it uses goes away
};

TEST(TailModel, RandomSequencesKeepTheFollowersPromises) {
  const uint64_t sequences = EnvNumber("STORMTAP_MODEL_SEQUENCES", 400);
  const uint64_t base = EnvNumber("STORMTAP_MODEL_SEED", 20261103);
  Tally t;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < sequences; i++) {
    std::string failure = ModelRun(base + i, t).play();
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      return;  // one failing sequence tells the story; its seed replays it
    }
  }
  std::cout << "[ model    ] " << sequences << " sequences from seed " << base
            << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   Clock::now() - t0)
                   .count()
            << " ms: " << t.ops << " operations, " << t.lines << " lines, "
            << t.must_arrive << " that had to arrive; " << t.rotations
            << " rotations and " << t.truncations << " truncations noticed, "
            << t.copies << " of them with a copy, " << t.copies_read
            << " copies read on; written late " << t.late_in << " arrived / "
            << t.late_out << " not; written between copy and truncation "
            << t.lost_in << " arrived / " << t.lost_out << " lost; "
            << t.inotify_off << " sequences without inotify; long lines "
            << t.long_in << " joined / " << t.long_out
            << " dropped; files passed over " << t.unknown_skipped
            << ", caught between polls " << t.unknown_followed << "\n";
}

}  // namespace
}  // namespace stormtap
