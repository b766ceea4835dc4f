// The hand-off from a follower to the store: each line a follower reads is
// scanned; recognised lines become records in the store, the rest are counted
// and, sparingly, logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "store/store.h"

namespace stormtap {

// The per-line callback of one follower: empty lines are ignored, recognised
// lines go to store.Add, the rest increment unparsed_lines, and the 1st..5th
// and every 1000th of them are logged, cut to 120 characters and quoted. The
// store and the counter are shared by every follower and must outlive the
// callback.
std::function<void(std::string_view)> MakeOnLine(
    Store& store, std::atomic<uint64_t>& unparsed_lines);

}  // namespace stormtap
