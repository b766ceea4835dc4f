/*
 * Tests the memory guard in three layers, with the log captured through a file descriptor set by
 * SetLogFd. GuardPass is run once against a store of plain connections, using fake probes that
 * count heap reads, host reads and releases. Those counts show the heap is read first, and the
 * host is not read once the heap has fired. MemInfoScan and ReadHostMemory are fed meminfo text
 * whole or in small pieces. The MemoryGuardWith loop runs on a jthread until its stop token is
 * requested, and its timing is checked through the probes.
 */
#include "guard/guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "guard/memory.h"
#include "store/store.h"

namespace stormtap {
namespace {

using namespace std::chrono_literals;
// Bytes in one MiB (1024 × 1024), used to turn MB limits into byte counts and heap readings back
// into MB.
constexpr uint64_t kMiB = 1048576;

// Fills a fresh store with n identical connections; value() assumes NewStore succeeds with these
// arguments.
std::unique_ptr<Store> StoreWith(int n) {
  auto s = NewStore(2000, 30s, 10).value();
  for (int i = 0; i < n; ++i) {
    Conn c;
    c.ip = "10.0.0.1";
    c.status = 200;
    s->Add(std::move(c));
  }
  return s;
}

// Fake readings that count how often each was taken.
struct Fake {
  uint64_t heap = 0;
  // A zeroed reading by default; a case may put an error status here to act as an unreadable host.
  absl::StatusOr<HostMemory> host = HostMemory{};
  int heap_reads = 0, host_reads = 0, releases = 0;
  // The lambdas capture this, so the Fake must outlive the GuardProbes it hands out; they fill
  // heap reading, host reading and release in that order.
  GuardProbes probes() {
    return GuardProbes{[this] {
                         ++heap_reads;
                         return heap;
                       },
                       [this] {
                         ++host_reads;
                         return host;
                       },
                       [this] { ++releases; }};
  }
};

// Wraps a reading as an ok StatusOr so a case table can mix readings with errors.
absl::StatusOr<HostMemory> HostAt(uint64_t available, uint64_t total) {
  return HostMemory{available, total};
}

TEST(Guard, HeapLimitBytes) {
  EXPECT_EQ(HeapLimitBytes(256), 256 * kMiB);
  EXPECT_EQ(HeapLimitBytes(0), 0u);
  // uint64(-1) × 1048576 wraps to 2^64 − 1048576, which equals UINT64_MAX − kMiB + 1.
  EXPECT_EQ(HeapLimitBytes(-1), UINT64_MAX - kMiB + 1);  // above any heap
  // About 2^51 bytes, well inside uint64, so no wrap here.
  EXPECT_EQ(HeapLimitBytes(INT32_MAX), static_cast<uint64_t>(INT32_MAX) * kMiB);
}

// A pass drops max(buffered / 2, 1) connections: 1000 → 500, 7 → 3, 1 → 1. Both comparisons are
// strict, so a heap of exactly 256 MiB and 1000 of 10000 free (10%) do not fire. MB is shown
// truncated, so 256 MiB + 1 byte prints as 256MB. The host percentage is 734 / 10000 = 7.34%,
// printed as 7.3%. A min-free of 0, a negative one or NaN never reads the host. When the heap
// fires, the host is not read.
TEST(Guard, OnePass) {
  const double na_n = std::nan("");
  struct Case {
    const char* name;
    int32_t max_mem_mb;
    double min_free;
    uint64_t heap;
    absl::StatusOr<HostMemory> host;
    int buffered;
    std::string want;  // the log line, "" for none
    // How many times each probe must be called during the one pass.
    int heap_reads, host_reads;
  } cases[] = {
      {"heap over the limit", 256, 10, 300 * kMiB, HostAt(50, 100), 1000,
       "[mem] heap 300MB > 256MB: descartadas 500 conexiones antiguas", 1, 0},
      {"heap over, 7 buffered", 256, 10, 300 * kMiB, HostAt(50, 100), 7,
       "[mem] heap 300MB > 256MB: descartadas 3 conexiones antiguas", 1, 0},
      {"heap over, 1 buffered", 256, 10, 300 * kMiB, HostAt(50, 100), 1,
       "[mem] heap 300MB > 256MB: descartadas 1 conexiones antiguas", 1, 0},
      {"heap exactly at the limit", 256, 10, 256 * kMiB, HostAt(50, 100), 1000,
       "", 1, 1},
      {"heap one byte over", 256, 10, 256 * kMiB + 1, HostAt(50, 100), 1000,
       "[mem] heap 256MB > 256MB: descartadas 500 conexiones antiguas", 1, 0},
      {"max-mem 0 never reads the heap", 0, 10, UINT64_MAX, HostAt(50, 100),
       1000, "", 0, 1},
      {"negative max-mem never fires", -1, 10, uint64_t{1} << 50,
       HostAt(50, 100), 1000, "", 1, 1},
      {"host below min-free", 256, 10, 0, HostAt(734, 10000), 1000,
       "[mem] RAM libre del host 7.3% < 10%: descartadas 500 conexiones "
       "antiguas",
       1, 1},
      {"host exactly at min-free", 256, 10, 0, HostAt(1000, 10000), 1000, "", 1,
       1},
      {"printf rounding, ties to even", 0, 12.5, 0, HostAt(9, 400), 4,
       "[mem] RAM libre del host 2.2% < 12%: descartadas 2 conexiones antiguas",
       0, 1},
      {"huge host counts", 0, 10, 0, HostAt(UINT64_MAX / 20, UINT64_MAX), 4,
       "[mem] RAM libre del host 5.0% < 10%: descartadas 2 conexiones antiguas",
       0, 1},
      {"host unreadable", 256, 10, 0, absl::UnavailableError("unreadable"),
       1000, "", 1, 1},
      {"min-free 0 never reads the host", 256, 0, 0, HostAt(1, 100), 1000, "",
       1, 0},
      {"negative min-free", 256, -5, 0, HostAt(1, 100), 1000, "", 1, 0},
      {"NaN min-free", 256, na_n, 0, HostAt(1, 100), 1000, "", 1, 0},
      {"both crossed: only the heap is named", 256, 10, 300 * kMiB,
       HostAt(1, 100), 1000,
       "[mem] heap 300MB > 256MB: descartadas 500 conexiones antiguas", 1, 0},
      {"crossed with an empty store", 256, 10, 300 * kMiB, HostAt(1, 100), 0,
       "", 1, 0},
  };
  // Each case gets its own store and Fake, so read counts start at zero.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = StoreWith(tc.buffered);
    Fake f;
    f.heap = tc.heap;
    f.host = tc.host;
    EXPECT_EQ(GuardPass(*s, tc.max_mem_mb, tc.min_free, f.probes()), tc.want);
    EXPECT_EQ(f.heap_reads, tc.heap_reads);
    EXPECT_EQ(f.host_reads, tc.host_reads);
    const bool dropped = !tc.want.empty();
    // A release is asked for exactly when a line is returned; a crossed limit over an empty store
    // returns "" and releases nothing.
    EXPECT_EQ(f.releases, dropped ? 1 : 0);
    StoreStats st = s->Stats();
    // For 7 buffered: 7 − max(3, 1) = 4 kept and 3 counted as dropped.
    const int kept =
        dropped ? tc.buffered - std::max(tc.buffered / 2, 1) : tc.buffered;
    EXPECT_EQ(st.buffered, kept);
    EXPECT_EQ(st.dropped_total, static_cast<uint64_t>(tc.buffered - kept));
  }
}

TEST(Guard, PassMaintainsTheStoreFirst) {
  // An idle client holding back 3 connections is forgotten by the pass,
  // which then releases what the other client has read, even when no limit
  // is crossed and when a limit is crossed over an empty store.
  for (uint64_t heap : {uint64_t{0}, 300 * kMiB}) {
    SCOPED_TRACE(heap);
    auto s = NewStore(10, 30s, 10).value();
    const auto now = Store::Clock::now();
    // The idle read is placed 40 s back and the live one 15 s back, on either side of the 30 s
    // given to NewStore; only the live client is left afterwards.
    s->ReadAt("idle", -1, 0, now - 40s);
    for (int i = 0; i < 3; ++i) s->Add(Conn{});
    // Reading after the three adds, the live client has read all of them, so they can be released
    // once the idle one is gone.
    s->ReadAt("live", -1, 0, now - 15s);
    ASSERT_EQ(s->Stats().buffered, 3);
    Fake f;
    f.heap = heap;
    // A min-free of 0 keeps the host unread; with the heap at 300 MiB the limit is crossed, but
    // the store is already empty, so no line is returned.
    EXPECT_EQ(GuardPass(*s, 256, 0, f.probes()), "");
    StoreStats st = s->Stats();
    EXPECT_EQ(st.clients, 1);
    EXPECT_EQ(st.buffered, 0);
    EXPECT_EQ(st.released, 3u);
    EXPECT_EQ(st.dropped_total, 0u);
    EXPECT_EQ(f.releases, 0);
  }
}

// Each pass halves what is left, rounding the drop down but never below 1: 1000, 500, 250, 125,
// 63, 32, 16, 8, 4, 2, 1, 0. That gives 11 lines summing to 1000, and the last three of the 14
// passes find nothing.
TEST(Guard, LastingPressureHalvesUntilEmpty) {
  auto s = StoreWith(1000);
  Fake f;
  f.heap = 300 * kMiB;
  std::vector<int> got;
  for (int pass = 0; pass < 14; ++pass) {
    std::string line = GuardPass(*s, 256, 10, f.probes());
    if (line.empty()) continue;
    int n = 0;
    // sscanf returns 1 only if the drop count was parsed after the fixed prefix.
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "[mem] heap 300MB > 256MB: descartadas %d", &n),
              1)
        << line;
    got.push_back(n);
  }
  EXPECT_EQ(got, (std::vector<int>{500, 250, 125, 62, 31, 16, 8, 4, 2, 1, 1}));
  EXPECT_EQ(s->Stats().buffered, 0);
  EXPECT_EQ(s->Stats().dropped_total, 1000u);
  EXPECT_EQ(f.releases, 11);
}

class MemInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is keyed by the process id so parallel test processes do not share files.
    dir_ = std::filesystem::temp_directory_path() /
           ("stormtap-meminfo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The file read as the guard reads it.
  absl::StatusOr<HostMemory> read(const std::string& text) {
    const auto path = dir_ / "meminfo";
    // Truncates so each call sees only the given text, and writes in binary mode so \r bytes reach
    // the parser unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return ReadHostMemory(path.c_str());
  }
  // What the text holds, found or not: fed in pieces of `piece` bytes.
  static HostMemory scan(std::string_view text, size_t piece = 4096) {
    MemInfoScan s;
    for (size_t i = 0; i < text.size(); i += piece)
      if (!s.Take(text.substr(i, piece))) break;
    return s.Finish();
  }
  std::filesystem::path dir_;
};

// Values are in bytes, the number times 1024: 2048 kB → 2097152. A reading is ok only when both
// values are nonzero and found. Numbers with a sign, a suffix, hex, a decimal point or a value
// above 2^64 − 1 leave the earlier value in place. 18014398509481985 is 2^54 + 1, and times 1024
// that is 2^64 + 1024, which wraps to 1024.
TEST_F(MemInfo, Parsing) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t available, total;
    bool ok;
  } cases[] = {
      {"typical",
       "MemTotal:        2048 kB\nMemFree:    100 kB\nMemAvailable:    1024 "
       "kB\n",
       1048576, 2097152, true},
      {"no MemAvailable", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", 0, 2097152,
       false},
      {"zero available", "MemTotal: 2048 kB\nMemAvailable: 0 kB\n", 0, 2097152,
       false},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 5 kB\n", 5120, 0, false},
      {"empty file", "", 0, 0, false},
      {"later line wins",
       "MemTotal: 1 kB\nMemAvailable: 1 kB\nMemTotal: 4 kB\n", 1024, 4096,
       true},
      {"not plain numbers are skipped",
       "MemTotal: 8 kB\nMemAvailable: 2 kB\nMemTotal: +5 kB\nMemTotal: -5 "
       "kB\nMemTotal: 12a kB\n"
       "MemTotal: 0x10 kB\nMemTotal: 18446744073709551616 "
       "kB\nMemTotal:\nMemAvailable: 1.5 kB\n",
       2048, 8192, true},
      {"names must match exactly",
       "MemTotal: 8 kB\nMemAvailable: 2 kB\nmemtotal: 9 kB\nMemTotal 9 "
       "kB\nMemAvailable:x 9 kB\n",
       2048, 8192, true},
      {"the unit is not looked at", "MemTotal: 8 MB\nMemAvailable: 2\n", 2048,
       8192, true},
      {"times 1024 wraps",
       "MemTotal: 18014398509481985 kB\nMemAvailable: 1 kB\n", 1024, 1024,
       true},
      {"carriage returns, tabs and no final line feed",
       "  MemTotal:\t\t8 kB\r\n\r\nMemAvailable:\t2 kB", 2048, 8192, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A line split across pieces reads the same.
    for (size_t piece : {size_t{4096}, size_t{1}, size_t{7}}) {
      // Piece sizes 1 and 7 split names and numbers across Take calls.
      const HostMemory hm = scan(tc.text, piece);
      EXPECT_EQ(hm.available, tc.available) << piece;
      EXPECT_EQ(hm.total, tc.total) << piece;
    }
    // The same text through the file reader must agree with the scan, and fails when either value
    // is 0.
    const absl::StatusOr<HostMemory> read_back = read(tc.text);
    EXPECT_EQ(read_back.ok(), tc.ok) << read_back.status();
    if (read_back.ok()) {
      EXPECT_EQ(read_back->available, tc.available);
      EXPECT_EQ(read_back->total, tc.total);
    }
  }
}

TEST_F(MemInfo, LongLineEndsTheReading) {
  const std::string before = "MemTotal: 8 kB\n", after = "MemAvailable: 2 kB\n";
  // Just under 64 KiB is still a line; 64 KiB stops the reading, and what
  // was found before it counts.
  absl::StatusOr<HostMemory> hm =
      read(before + std::string(65535, 'x') + "\n" + after);
  ASSERT_TRUE(hm.ok()) << hm.status();
  EXPECT_EQ(hm->available, 2048u);
  const std::string cut = before + std::string(65536, 'x') + "\n" + after;
  hm = read(cut);
  // Total was found before the long line and available never was, so the file read fails.
  EXPECT_FALSE(hm.ok());
  EXPECT_EQ(scan(cut).total, 8192u);
  EXPECT_EQ(scan(cut).available, 0u);
}

TEST_F(MemInfo, MissingFileAndTheRealOne) {
  const std::string absent = (dir_ / "absent").string();
  absl::StatusOr<HostMemory> hm = ReadHostMemory(absent.c_str());
  EXPECT_FALSE(hm.ok());
  // A missing file reports the open call with the path and the lower-case errno text.
  EXPECT_EQ(hm.status().message(),
            "open " + absent + ": no such file or directory");
  const std::string meminfo = (dir_ / "meminfo").string();
  hm = read("MemTotal: 8 kB\n");
  EXPECT_EQ(hm.status().message(),
            meminfo + ": sin MemTotal o MemAvailable distintos de 0");
  // With no argument the real host file is read, where total should exceed available.
  hm = ReadHostMemory();
  ASSERT_TRUE(hm.ok()) << hm.status();
  EXPECT_GT(hm->total, hm->available);
}

TEST(Mem, HeapInUseFollowsAllocations) {
  const uint64_t before = HeapInUse();
  // 16 MiB filled with 1s, so the pages are written as well as reserved.
  auto* block = new std::vector<char>(16 * kMiB, 1);
  asm volatile("" : : "r"(block->data()) : "memory");  // keep the allocation
  const uint64_t during = HeapInUse();
  // 1 MiB of slack allows for other changes to the heap figure between the two readings.
  EXPECT_GE(during, before + 15 * kMiB);
  delete block;
  // Freed memory is handed back before the reading, which must fall by more than 15 MiB from the
  // peak.
  ReleaseFreeMemory();
  SetSoftHeapLimit(256 * kMiB);
  EXPECT_LT(HeapInUse(), during - 15 * kMiB);
}

// Captures the process log in a pipe while alive.
class LogCapture {
 public:
  LogCapture() {
    // If pipe fails, the fds stay −1 and the log is not redirected.
    if (::pipe(fds_) == 0) SetLogFd(fds_[1]);
  }
  ~LogCapture() {
    // The log goes back to stderr before the pipe is closed, so no later line is written to a
    // closed descriptor.
    SetLogFd(STDERR_FILENO);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Polls every 5 ms and tests cond at least once; it returns false only after the deadline has
// passed with cond still false.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// With 8 buffered and a 10 ms period, the passes drop 4, 2, 1 and 1. The jthread joins when the
// scope ends, so the log is drained only after the loop has returned.
TEST(GuardTask, PassesEveryPeriodAndLogsUntilStopped) {
  LogCapture log;
  auto s = StoreWith(8);
  Fake f;
  f.heap = 300 * kMiB;
  const GuardLimits cfg{256, 10};
  std::atomic<bool> ended{false};
  {
    std::jthread t([&](std::stop_token st) {
      MemoryGuardWith(st, *s, cfg, f.probes(), 10ms);
      ended = true;
    });
    EXPECT_TRUE(WaitFor([&] { return s->Stats().buffered == 0; }, 5000ms));
    t.request_stop();
    EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 2000ms));
  }
  const std::string text = log.drain();
  for (int n : {4, 2, 1, 1}) {
    EXPECT_NE(text.find("[mem] heap 300MB > 256MB: descartadas " +
                        std::to_string(n) + " conexiones antiguas\n"),
              std::string::npos)
        << text;
  }
}

TEST(GuardTask, StopEndsTheWait) {
  // With an hour between passes, only the stop token can end the wait.
  auto s = StoreWith(1);
  Fake f;
  const GuardLimits cfg{256, 10};
  std::atomic<bool> ended{false};
  std::jthread t([&](std::stop_token st) {
    // An hour-long period means any ending within the wait comes from the stop request.
    MemoryGuardWith(st, *s, cfg, f.probes(), 1h);
    ended = true;
  });
  std::this_thread::sleep_for(20ms);  // let it reach the wait
  t.request_stop();
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 3000ms));
  // No heap reading shows that the first pass comes after a wait, not at start.
  EXPECT_EQ(f.heap_reads, 0);  // no pass ran
}

TEST(GuardTask, TicksMissedByASlowPassAreMadeUpOnce) {
  // The first pass stalls for ten periods in its heap reading, with the heap
  // over the limit throughout. Of the ten ticks it missed one is made up at
  // once; the pass after that waits for the next tick instead of running
  // (and halving the buffer) ten times back to back. Times are taken by the
  // probe itself, so a slow machine only widens the gaps.
  LogCapture log;
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = 100ms;
  auto s = StoreWith(1024);
  const GuardLimits cfg{256, 10};
  absl::Mutex mu;
  std::vector<Clock::time_point> reads;
  Clock::time_point slow_end;
  // The first heap read sleeps outside the lock, so the waiting test thread is not blocked while
  // it stalls.
  GuardProbes probes{[&] {
                       bool first;
                       {
                         MutexLock lk(&mu);
                         first = reads.empty();
                         reads.push_back(Clock::now());
                       }
                       if (first) {
                         std::this_thread::sleep_for(10 * kPeriod);
                         MutexLock lk(&mu);
                         slow_end = Clock::now();
                       }
                       // Always over the 256 MB limit; the host is unreadable and release does
                       // nothing, so only the heap decides.
                       return 300 * kMiB;
                     },
                     [] { return absl::UnavailableError("unreadable"); },
                     [] {}};
  {
    std::jthread t([&](std::stop_token st) {
      MemoryGuardWith(st, *s, cfg, probes, kPeriod);
    });
    // Four reads mean the slow pass, the catch-up and at least one regular tick have begun.
    EXPECT_TRUE(WaitFor(
        [&] {
          MutexLock lk(&mu);
          return reads.size() >= 4;
        },
        10000ms));
  }
  // Passes that began within half a period of the slow one's end: the
  // catch-up, and a regular tick only if the stall overran by half a period.
  int soon = 0;
  // The jthread has joined by here, so reads and slow_end are read without the mutex.
  for (const Clock::time_point r : reads)
    if (r >= slow_end && r < slow_end + kPeriod / 2) ++soon;
  EXPECT_GE(soon, 1);
  EXPECT_LE(soon, 2);
}

TEST(GuardTask, RealProbes) {
  // A min-free of 100% is always crossed, so the first pass (after 1 s)
  // reads /proc/meminfo and drops half.
  LogCapture log;
  auto s = StoreWith(4);
  GuardLimits cfg;
  cfg.max_mem_mb = 0;
  cfg.min_free = 100;
  std::atomic<bool> ended{false};
  std::jthread t([&](std::stop_token st) {
    // Only the heap probe is given, returning 0 with max-mem 0, so only the real host reading can
    // fire; 4 buffered drops 2.
    MemoryGuard(st, *s, cfg, [] { return uint64_t{0}; });
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return s->Stats().buffered < 4; }, 5000ms));
  t.request_stop();
  t.join();
  EXPECT_TRUE(ended);
  const std::string text = log.drain();
  EXPECT_NE(text.find("[mem] RAM libre del host "), std::string::npos) << text;
  EXPECT_NE(text.find("% < 100%: descartadas 2 conexiones antiguas\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace stormtap
