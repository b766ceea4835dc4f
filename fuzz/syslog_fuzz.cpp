// Fuzzes the syslog message parser and the TCP framer: a parsed message's
// host and text lie inside the input and keep their promises, and the framer
// reports the same frames however the stream is cut into reads, never holding
// more than its limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ingest/syslog_message.h"

using namespace stormtap;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() &&
          part.data() + part.size() <= whole.data() + whole.size());
}

void CheckMessage(std::string_view text) {
  const std::optional<SyslogMessage> m = ParseSyslogMessage(text);
  if (!m) return;
  FUZZ_CHECK(text.find('\0') == std::string_view::npos, "NUL accepted");
  FUZZ_CHECK(Inside(m->host, text) && Inside(m->message, text),
             "view outside the text");
  FUZZ_CHECK(m->host.size() <= kMaxSyslogHost, "host of %zu bytes",
             m->host.size());
  for (char c : m->host) FUZZ_CHECK(c > ' ' && c < 127, "host byte %d", c);
  if (!m->message.empty()) {
    FUZZ_CHECK(m->message.front() != ' ', "leading space");
    FUZZ_CHECK(m->message.back() != '\n' && m->message.back() != '\r',
               "trailing end of line");
  }
}

// The events of a framer fed `stream` in reads of the given sizes (cycled).
std::vector<std::string> Frames(std::string_view stream, size_t max_frame,
                                const std::vector<size_t>& reads) {
  SyslogFramer f(max_frame);
  std::vector<std::string> got;
  const auto note = [&](SyslogFramer::Event e, std::string_view frame) {
    if (e == SyslogFramer::Event::kFrame) {
      FUZZ_CHECK(frame.size() <= max_frame, "frame of %zu > %zu", frame.size(),
                 max_frame);
      got.push_back("F" + std::string(frame));
    } else {
      got.push_back(e == SyslogFramer::Event::kTooLong ? "L" : "S");
    }
  };
  size_t k = 0;
  while (!stream.empty()) {
    const size_t n = std::min(stream.size(), reads[k++ % reads.size()]);
    if (!f.Feed(stream.substr(0, n), note)) {
      got.push_back("C");
      return got;
    }
    FUZZ_CHECK(f.held() <= std::max<size_t>(max_frame, 9), "held %zu",
               f.held());
    stream.remove_prefix(n);
  }
  f.Finish(note);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckMessage(in);
  if (size < 2) return 0;
  // The first byte picks the limit, the second the sizes of the reads.
  const size_t max_frame = 1 + static_cast<uint8_t>(in[0]) % 96;
  const uint8_t seed = static_cast<uint8_t>(in[1]);
  const std::string_view stream = in.substr(2);
  std::vector<size_t> reads = {1 + seed % 7u, 1 + seed % 13u, 1 + seed % 31u};
  const std::vector<std::string> whole =
      Frames(stream, max_frame, {stream.size() + 1});
  FUZZ_CHECK(Frames(stream, max_frame, reads) == whole,
             "frames depend on how the stream is read");
  FUZZ_CHECK(Frames(stream, max_frame, {1}) == whole,
             "frames differ when read byte by byte");
  for (const std::string& e : whole)
    if (e[0] == 'F') CheckMessage(std::string_view(e).substr(1));
  return 0;
}
