#include "ingest/gzip_lines.h"

#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"

namespace stormtap {

bool IsGzipLog(std::string_view path, int fd) {
  if (path.ends_with(".gz")) return true;
  unsigned char magic[2];
  return ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

absl::Status ReadGzipLines(std::stop_token stop, int fd, std::string_view path,
                           const LineFunc& on_line, FollowObserver* observer) {
  // zlib closes the descriptor it is given: it gets a copy.
  const int own = ::dup(fd);
  if (own < 0) return OsError("dup", path, errno);
  gzFile gz = ::gzdopen(own, "rb");
  if (gz == nullptr) {
    ::close(own);
    return OsError("gzdopen", path, ENOMEM);
  }
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> closer(gz, ::gzclose);
  ::gzbuffer(gz, 128 * 1024);

  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  std::string partial;  // the start of a line that spans reads
  bool skip = false;    // dropping the rest of an over-long line
  auto deliver = [&](std::string_view line) { on_line(TrimEol(line)); };
  // zlib reports a stream cut short only as an error left after the end.
  auto damaged = [gz, path]() -> absl::Status {
    int err = Z_OK;
    const char* text = ::gzerror(gz, &err);
    if (err == Z_OK) return absl::OkStatus();
    // zlib names the stream "<fd:N>: " before its message.
    std::string_view message = text != nullptr ? text : "";
    if (const size_t colon = message.find(": ");
        message.starts_with("<fd:") && colon != std::string_view::npos) {
      message.remove_prefix(colon + 2);
    }
    return absl::DataLossError(
        absl::StrCat("gzip ", std::string(path), ": ", std::string(message),
                     " (datos comprimidos cortados o dañados)"));
  };
  for (;;) {
    if (stop.stop_requested()) return absl::OkStatus();
    const int n = ::gzread(gz, buf.get(), kChunk);
    if (n < 0) return damaged();
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece =
          chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
      chunk.remove_prefix(piece.size());
      const bool complete = nl != std::string_view::npos;
      if (skip) {
        if (complete) skip = false;
        continue;
      }
      if (partial.size() + piece.size() > LineReader::kSize) {
        partial.clear();
        if (observer != nullptr) observer->LongLineDropped();
        skip = !complete;
        continue;
      }
      if (!complete) {
        partial.append(piece);
        continue;
      }
      if (partial.empty()) {
        deliver(piece);
      } else {
        partial.append(piece);
        deliver(partial);
        partial.clear();
      }
    }
  }
  // The bytes after the last line feed of a damaged stream are no line.
  if (absl::Status st = damaged(); !st.ok()) return st;
  if (!partial.empty()) deliver(partial);
  return absl::OkStatus();
}

}  // namespace stormtap
