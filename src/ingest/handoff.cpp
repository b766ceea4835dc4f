#include "ingest/handoff.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/ip_address.h"
#include "base/log.h"
#include "base/quote.h"
#include "ingest/access_line.h"
#include "store/add_queue.h"

namespace stormtap {

namespace {

// The queue of one hand-off, made when its first record comes (a log that
// never has one costs no thread). Used by the follower's thread alone.
class LazyQueue {
 public:
  explicit LazyQueue(Store& store) : store_(store) {}
  void Push(const ConnView& c) {
    if (queue_ == nullptr) queue_ = std::make_unique<AddQueue>(store_);
    queue_->Push(c);
  }

 private:
  Store& store_;
  std::unique_ptr<AddQueue> queue_;
};

// One line through the hand-off, with its sending host (empty for a line of
// a file). Held for the replay clock unless `live`. True when the line was
// an access line, stored or excluded.
// The connection on a line in the rules' format; the classic scanner when
// none was given.
inline std::optional<ConnView> ParseIn(const HandoffRules& rules,
                                       std::string_view line) {
  if (rules.format == nullptr) return ParseLineFields(line);
  thread_local LineScratch scratch;
  return rules.format->Parse(line, scratch);
}

bool HandLine(Store& store, std::atomic<uint64_t>& unparsed_lines,
              const HandoffRules& rules, const std::atomic<bool>& live,
              std::string_view line, std::string_view host,
              FormatHint* hint = nullptr, LazyQueue* queue = nullptr) {
  if (line.empty()) return false;
  // The fields stay views into the line (or the scratch of this thread)
  // until the store encodes them.
  std::optional<ConnView> c = ParseIn(rules, line);
  if (hint != nullptr && !hint->done()) {
    std::string message;
    if (hint->Observe(
            line, c.has_value(), rules.source,
            rules.format == nullptr ? kCombinedFormat : rules.format->name(),
            message)) {
      LogLine("[parse] " + message);
    }
  }
  if (c) {
    if (rules.exclusions != nullptr && rules.exclusions->Excludes(*c)) {
      if (rules.excluded != nullptr)
        rules.excluded->fetch_add(1, std::memory_order_relaxed);
      if (rules.observer != nullptr) rules.observer->Excluded();
      return true;
    }
    if (rules.observer != nullptr)
      rules.observer->Recognised(c->method, c->status, c->bytes);
    if (!live.load(std::memory_order_acquire) &&
        !rules.replay->Await(rules.stop, c->time)) {
      return true;  // stopping: the line is not wanted any more
    }
    // Located by the full address, before it is masked; both texts are
    // reused from line to line.
    thread_local std::string geo_member;
    thread_local std::string masked_ip;
    if (rules.geo != nullptr) {
      geo_member.clear();
      rules.geo->AppendLocation(c->ip, geo_member);
      c->extra_members = geo_member;
    }
    if (rules.anonymize_ip) {
      masked_ip = MaskedIpText(c->ip);
      c->ip = masked_ip;
    }
    c->host = host;
    if (queue != nullptr) {
      queue->Push(*c);
    } else {
      store.Add(*c);
    }
    return true;
  }
  if (rules.observer != nullptr) rules.observer->Unrecognised();
  const uint64_t n = unparsed_lines.fetch_add(1, std::memory_order_relaxed) + 1;
  if (WorthLogging(n)) {
    Log("[parse] línea no reconocida (%d en total): %s", n, QuoteN(line, 120));
  }
  return false;
}

}  // namespace

Handoff MakeHandoff(Store& store, std::atomic<uint64_t>& unparsed_lines,
                    const HandoffRules& rules) {
  // Set once this follower's log first reached its end: from then on its
  // lines are live and never wait for the replay clock.
  auto live = std::make_shared<std::atomic<bool>>(rules.replay == nullptr);
  if (rules.replay != nullptr) rules.replay->Register();

  // The first lines' hint, for a named log only.
  std::shared_ptr<FormatHint> hint;
  if (!rules.source.empty()) hint = std::make_shared<FormatHint>();

  std::shared_ptr<LazyQueue> queue;
  if (rules.queued) queue = std::make_shared<LazyQueue>(store);

  Handoff h;
  h.on_line = [&store, &unparsed_lines, rules, live, hint,
               queue](std::string_view line) {
    HandLine(store, unparsed_lines, rules, *live, line, {}, hint.get(),
             queue.get());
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

std::function<bool(std::string_view, std::string_view)> MakeHostHandoff(
    Store& store, std::atomic<uint64_t>& unparsed_lines,
    const HandoffRules& rules) {
  // A sender's lines arrive as they happen: they never wait for the replay
  // clock, and a listener never holds it back.
  auto live = std::make_shared<std::atomic<bool>>(true);
  return [&store, &unparsed_lines, rules, live](std::string_view line,
                                                std::string_view host) {
    return HandLine(store, unparsed_lines, rules, *live, line, host);
  };
}

std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines) {
  return MakeHandoff(store, unparsed_lines).on_line;
}

}  // namespace stormtap
