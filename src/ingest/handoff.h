// The hand-off from a follower to the store: each line a follower reads is
// scanned; recognised lines become records in the store, the rest are counted
// and, sparingly, logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ingest/events.h"
#include "ingest/exclusions.h"
#include "ingest/geoip.h"
#include "ingest/log_format.h"
#include "ingest/replay.h"
#include "store/store.h"

namespace stormtap {

// What the hand-off applies to recognised lines beyond storing them. Every
// pointer may be null (that rule is off); what they point to is shared by
// every follower and must outlive the callback.
struct HandoffRules {
  // Lines it excludes are not stored and count in `excluded`.
  const Exclusions* exclusions = nullptr;
  std::atomic<uint64_t>* excluded = nullptr;
  // With a replay clock, a line waits for its time until its log first
  // reached its end (see MakeAtEnd); `stop` cuts the wait short.
  ReplayClock* replay = nullptr;
  std::stop_token stop;
  // -geoip: the client address is located (before the store's lock is
  // taken) and the record ends with its "geo" member when it was found.
  GeoLocator* geo = nullptr;
  // -anonymize-ip: the record keeps only the masked address (MaskedIpText),
  // after the full one was located.
  bool anonymize_ip = false;
  // Hears of every non-empty line: recognised (and then excluded or not) or
  // not. Belongs to this follower (or listener) alone.
  LineObserver* observer = nullptr;
  // -log-format: how the lines are written; null: combined (the classic
  // scanner). Outlives the callback.
  const LogFormat* format = nullptr;
  // The log's name for the hint written when its first 20 lines are all
  // unrecognised (FormatHint); empty: no hint.
  std::string source;
  // Records reach the store through a queue of the hand-off's own
  // (AddQueue, made at the first record): encoded on the calling thread,
  // appended in the same order by the queue's thread, so that reading a
  // backlog and storing it overlap. The records still queued are stored
  // when the last copy of the callback goes. Off: the calling thread adds
  // each record itself, before the callback returns.
  bool queued = false;
};

// One follower's hand-off: the per-line callback and what its follower runs
// at the end of each read pass.
struct Handoff {
  std::function<void(std::string_view)> on_line;
  std::function<void()> at_end;
};

// The hand-off of one follower: empty lines are ignored, recognised lines go
// to store.Add (unless a rule holds them back), the rest increment
// unparsed_lines, and the 1st..5th and every 1000th of them are logged, cut to
// 120 characters and quoted. The store and the counter are shared by every
// follower and must outlive the callbacks.
Handoff MakeHandoff(Store& store, std::atomic<uint64_t>& unparsed_lines,
                    const HandoffRules& rules = {});

// The hand-off of a line that came with its sending host (a syslog
// message): the same rules, but never held for the replay clock, and the
// record carries the host. Returns true when the line was an access line
// (stored, or held back by an exclusion); false for an empty line and for
// one that is counted as unrecognised.
std::function<bool(std::string_view line, std::string_view host)>
MakeHostHandoff(Store& store, std::atomic<uint64_t>& unparsed_lines,
                const HandoffRules& rules = {});

// The per-line callback alone, with no rules.
std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines);

}  // namespace stormtap
