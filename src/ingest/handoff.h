// The hand-off from a follower to the store: each line a follower reads is
// scanned; recognised lines become records in the store, the rest are counted
// and, sparingly, logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "ingest/geoip.h"
#include "store/store.h"

namespace stormtap {

// What happens to a recognised line's record on its way to the store.
struct HandoffOptions {
  // -geoip: the client address is located (before the store's lock is
  // taken) and the record ends with its "geo" member when it was found.
  GeoLocator* geo = nullptr;
  // -anonymize-ip: the record keeps only the masked address (MaskedIpText),
  // after the full one was located.
  bool anonymize_ip = false;
};

// The per-line callback of one follower: empty lines are ignored, recognised
// lines go to store.Add, the rest increment unparsed_lines, and the 1st..5th
// and every 1000th of them are logged, cut to 120 characters and quoted. The
// store, the counter and the locator are shared by every follower and must
// outlive the callback.
std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines,
    HandoffOptions options = {});

}  // namespace stormtap
