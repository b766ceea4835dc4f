#include "ingest/handoff.h"

#include <memory>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "ingest/access_line.h"

namespace stormtap {

Handoff MakeHandoff(Store& store, std::atomic<uint64_t>& unparsed_lines,
                    const HandoffRules& rules) {
  // Set once this follower's log first reached its end: from then on its
  // lines are live and never wait for the replay clock.
  auto live = std::make_shared<std::atomic<bool>>(rules.replay == nullptr);
  if (rules.replay != nullptr) rules.replay->Register();

  Handoff h;
  h.on_line = [&store, &unparsed_lines, rules, live](std::string_view line) {
    if (line.empty()) return;
    Conn c;
    if (ParseLine(line, c)) {
      if (rules.exclusions != nullptr && rules.exclusions->Excludes(c)) {
        if (rules.excluded != nullptr)
          rules.excluded->fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (!live->load(std::memory_order_acquire) &&
          !rules.replay->Await(rules.stop, c.time)) {
        return;  // stopping: the line is not wanted any more
      }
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
  if (rules.replay != nullptr) {
    h.at_end = [replay = rules.replay, live] {
      if (!live->exchange(true, std::memory_order_acq_rel)) {
        replay->ReachedEnd();
      }
    };
  }
  return h;
}

std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines) {
  return MakeHandoff(store, unparsed_lines).on_line;
}

}  // namespace stormtap
