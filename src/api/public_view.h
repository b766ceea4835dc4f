// The public view of the records: what a reader who may not see who visited
// gets. Each record keeps its time, method, status, bytes, place ("geo") and
// virtual host, and gains its user agent's class ("ua_class") in place of
// the user agent; the client address, path, user agent, referrer, sender and
// every other member are left out. Written at read time from the stored
// record and its facts (RecordFacts), so the store keeps one encoding.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace stormtap {

// The members a public record keeps from the stored one, in the order they
// are written there.
inline constexpr std::string_view kPublicMembers[] = {
    "time", "method", "status", "bytes", "geo", "vhost"};

// About what a public record adds to the stored one's length: its class,
// `,"ua_class":"samsung"`.
inline constexpr size_t kPublicExtraBytes = 24;

// Appends the public form of one stored record.
void AppendPublicRecord(std::string& out, std::string_view record,
                        const RecordFacts& facts);

// Appends the public form of every record of r (read with
// ReadRequest::facts), joined by commas: the inside of the answer's array.
void AppendPublicRecords(std::string& out, const ReadResult& r);

}  // namespace stormtap
