// Conditional requests for served files: what If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range ask, given that files carry
// no entity tag of ours and maybe a modification time.
#pragma once

#include <cstdint>
#include <optional>

#include "http/message.h"

namespace stormtap::http {

enum class Precondition {
  kServe,        // answer as if no condition had been sent
  kNotModified,  // 304
  kFailed,       // 412
};

// The answer the conditions call for, in the order they are evaluated:
// If-Match (else If-Unmodified-Since) can fail the request, then If-None-Match
// (else, for GET and HEAD, If-Modified-Since) can make it "not modified".
// Only "*" can ever match an entity-tag list, since no tag is ever sent.
Precondition EvaluatePreconditions(const Request& req,
                                   std::optional<int64_t> mtime);

// For a directory listing: whether If-Modified-Since (GET and HEAD only)
// says the client's copy is current.
bool NotModifiedSince(const Request& req, std::optional<int64_t> mtime);

// Whether a Range header still applies after If-Range: always without
// If-Range; never for an entity tag or a file with no time; for a date, only
// when it equals the file's time.
bool RangeStillApplies(const Request& req, std::optional<int64_t> mtime);

}  // namespace stormtap::http
