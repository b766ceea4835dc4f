#include "guard/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/base/config.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/error_text.h"
#include "base/numbers.h"

#ifdef STORMTAP_JEMALLOC
#include <jemalloc/jemalloc.h>
#elif defined(ABSL_HAVE_ADDRESS_SANITIZER) || \
    defined(ABSL_HAVE_THREAD_SANITIZER)
// Provided by the sanitizer runtime, which owns the heap in these builds.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define STORMTAP_SANITIZER_HEAP 1
#endif

namespace stormtap {
namespace {

#ifdef STORMTAP_JEMALLOC
#define STORMTAP_STR2(x) #x
#define STORMTAP_STR(x) STORMTAP_STR2(x)

void SetDecay(const char* name, ssize_t ms) {
  mallctl(name, nullptr, nullptr, &ms, sizeof ms);
}
#endif

constexpr size_t kMaxLine = 64 * 1024;

void TakeLine(std::string_view line, HostMemory& hm) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The first two whitespace-separated fields: the name and the value.
  const std::vector<absl::string_view> fields =
      absl::StrSplit(absl::string_view(line.data(), line.size()),
                     absl::ByAnyChar(" \t\n\v\f\r"), absl::SkipEmpty());
  if (fields.size() < 2) return;
  const absl::string_view name = fields[0];
  std::optional<uint64_t> value =
      ParseDecimal(std::string_view(fields[1].data(), fields[1].size()));
  if (!value) return;
  const uint64_t v = *value * 1024;  // kB; the unit field is not looked at;
                                     // wraps like any uint64
  if (name == "MemTotal:") {
    hm.total = v;
  } else if (name == "MemAvailable:") {
    hm.available = v;
  }
}

}  // namespace

uint64_t HeapInUse() {
#ifdef STORMTAP_JEMALLOC
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  mallctl("epoch", &epoch, &len, &epoch, len);
  size_t allocated = 0;
  len = sizeof allocated;
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return 0;
  return allocated;
#elif defined(STORMTAP_SANITIZER_HEAP)
  return __sanitizer_get_current_allocated_bytes();  // glibc's counters see
                                                     // nothing here
#else
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
#endif
}

void ReleaseFreeMemory() {
#ifdef STORMTAP_JEMALLOC
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  mallctl("arena." STORMTAP_STR(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr,
          nullptr, 0);
#else
  malloc_trim(0);
#endif
}

void SetSoftHeapLimit(uint64_t bytes) {
  if (bytes == 0) return;
#ifdef STORMTAP_JEMALLOC
  constexpr ssize_t kDirtyMs = 1000, kMuzzyMs = 0;
  // Arenas made later take the defaults; existing ones are set one by one
  // (an index without an arena yet just fails).
  SetDecay("arenas.dirty_decay_ms", kDirtyMs);
  SetDecay("arenas.muzzy_decay_ms", kMuzzyMs);
  unsigned narenas = 0;
  size_t len = sizeof narenas;
  if (mallctl("arenas.narenas", &narenas, &len, nullptr, 0) != 0) return;
  for (unsigned i = 0; i < narenas; ++i) {
    std::string base = "arena." + std::to_string(i);
    SetDecay((base + ".dirty_decay_ms").c_str(), kDirtyMs);
    SetDecay((base + ".muzzy_decay_ms").c_str(), kMuzzyMs);
  }
#else
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

bool MemInfoScan::Take(std::string_view chunk) {
  while (!stopped_ && !chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (line_.size() + piece.size() >= kMaxLine) {
      stopped_ = true;  // a line of 64 KiB or more ends the reading
      line_.clear();
      break;
    }
    line_.append(piece);
    if (nl == std::string_view::npos) break;
    TakeLine(line_, found_);
    line_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return !stopped_;
}

HostMemory MemInfoScan::Finish() {
  if (!stopped_ && !line_.empty())
    TakeLine(line_, found_);  // a last line without its line feed
  line_.clear();
  return found_;
}

absl::StatusOr<HostMemory> ReadHostMemory(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return absl::UnavailableError(
        absl::StrCat("open ", path, ": ", ErrnoText(errno)));
  }
  MemInfoScan scan;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file or a read error: keep what was found
    if (!scan.Take(std::string_view(buf, static_cast<size_t>(got)))) break;
  }
  ::close(fd);
  const HostMemory hm = scan.Finish();
  if (hm.total == 0 || hm.available == 0) {
    return absl::NotFoundError(
        absl::StrCat(path, ": sin MemTotal o MemAvailable distintos de 0"));
  }
  return hm;
}

}  // namespace stormtap
