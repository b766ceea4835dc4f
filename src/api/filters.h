// The filters a reader of /api/connections gives in its query (status,
// method, host, vhost, cc, path, ip, bot), read into the store's
// RecordFilter. Each is optional, an empty value is the same as none, and a
// bad one is refused with a message naming its parameter.
#pragma once

#include "absl/status/statusor.h"
#include "http/query.h"
#include "store/filter.h"

namespace stormtap {

// At most this many comma-separated values in one parameter, each at most
// kMaxFilterValueBytes long.
inline constexpr size_t kMaxFilterValues = 64;
inline constexpr size_t kMaxFilterValueBytes = 256;

// The filter the query asks for (empty when it names none). InvalidArgument
// with the answer's Spanish text ("status inválido (5xx, 4xx,5xx o 404)")
// for the first bad parameter, in the order above.
absl::StatusOr<RecordFilter> ParseRecordFilter(const http::Query& query);

}  // namespace stormtap
