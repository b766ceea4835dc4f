// Standard input as one more log ("-log -"): reads lines as they come, from a
// pipe, a terminal or a redirected file, and hands each to the same per-line
// callback as a followed file. At the end of input it says so once and
// returns; the rest of the process goes on.
#pragma once

#include <functional>
#include <stop_token>

#include "ingest/follower.h"
#include "ingest/input_state.h"

namespace stormtap {

// The -log entry that stands for standard input.
inline constexpr char kStdinLog[] = "-";

// Reads fd (standard input in the server) until its end, a read error or
// `stop`. Lines reach on_line in order without their end-of-line bytes; a
// line of up to LineReader::kSize bytes with its line feed is delivered
// whole, a longer one is dropped up to its line feed, and a last line
// without a line feed is delivered at the end of input. Logs
// "[stdin] leyendo la entrada estándar" when it starts and
// "[stdin] fin de la entrada estándar" at the end of input. at_end, when
// set, runs once at the end of input, after the last line: a pipe's end is
// the only point at which the whole log is known to have been read.
// observer, when set, hears of each over-long line dropped, as a followed
// file's does (the other events of a file do not happen here). state, when
// set, is told that the input is followed when reading starts and finished
// at the end of input or at a read error (with its text as the reason).
void ReadStdin(std::stop_token stop, int fd, const LineFunc& on_line,
               const std::function<void()>& at_end = {},
               FollowObserver* observer = nullptr, InputState* state = nullptr);

}  // namespace stormtap
