#include "ingest/handoff.h"

#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "ingest/access_line.h"

namespace stormtap {

std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines) {
  return [&store, &unparsed_lines](std::string_view line) {
    if (line.empty()) return;
    Conn c;
    if (ParseLine(line, c)) {
      store.Add(std::move(c));
      return;
    }
    const uint64_t n =
        unparsed_lines.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 5 || n % 1000 == 0) {
      Log("[parse] línea no reconocida (%d en total): %s", n,
          QuoteN(line, 120));
    }
  };
}

}  // namespace stormtap
