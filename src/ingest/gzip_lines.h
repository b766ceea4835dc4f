// Compressed logs: a rotated access log kept as gzip (access.log.2.gz) is
// read whole through zlib and cut into lines, for -from-start and -replay.
// Such a file does not grow, so it is never followed.
#pragma once

#include <stop_token>
#include <string_view>

#include "absl/status/status.h"
#include "ingest/events.h"
#include "ingest/follower.h"

namespace stormtap {

// True when the path ends in ".gz" or the file open at fd (read at offset 0,
// its position unchanged) starts with the gzip magic bytes.
bool IsGzipLog(std::string_view path, int fd);

// Reads the gzip stream at fd (every member of it, from its current
// position; fd stays open) and hands each line, without its end-of-line
// bytes and empty ones included, to on_line in order; the last line needs
// no line feed. A line longer than LineReader::kSize is dropped whole (the
// observer, when set, hears of it). Stops early when stop fires. A stream
// that is cut short or damaged gives, after the lines before the damage,
// DataLossError naming the path.
absl::Status ReadGzipLines(std::stop_token stop, int fd, std::string_view path,
                           const LineFunc& on_line,
                           FollowObserver* observer = nullptr);

}  // namespace stormtap
