// The public view of the records: what a reader who may not see who visited
// gets. Each record keeps its time, method, status, bytes, place ("geo") and
// virtual host, and gains its user agent's class ("ua_class") in place of
// the user agent; the client address, path, user agent, referrer, sender and
// every other member are left out. Written at read time from the stored
// record and its facts (RecordFacts), so the store keeps one encoding.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "api/answer_buffers.h"
#include "store/store.h"

namespace stormtap {

// The members a public record keeps from the stored one, in the order they
// are written there.
inline constexpr std::string_view kPublicMembers[] = {
    "time", "method", "status", "bytes", "geo", "vhost"};

// About what a public record adds to the stored one's length: its class,
// `,"ua_class":"samsung"`.
inline constexpr size_t kPublicExtraBytes = 24;

// Appends the public form of one stored record. Kept members that lie side
// by side in the stored record are copied as one run.
void AppendPublicRecord(std::string& out, std::string_view record,
                        const RecordFacts& facts);

// The most the public forms of r's records, joined by commas, take.
size_t PublicRecordsBound(const ReadResult& r);

// Appends the public form of every record of r (read with
// ReadRequest::facts), joined by commas: the inside of the answer's array.
void AppendPublicRecords(std::string& out, const ReadResult& r);

// The same records written into a buffer taken from `buffers`, which goes
// back to them when the last reference to `block` goes (so an answer sends
// it by copy, never by lending its pages). ResourceExhausted when no buffer
// can be had.
struct PublicRecordsBlock {
  std::shared_ptr<char[]> block;
  size_t block_bytes = 0;
  std::string_view records;  // at the block's start
};
absl::StatusOr<PublicRecordsBlock> WritePublicRecordsBlock(
    const ReadResult& r, AnswerBuffers& buffers);

}  // namespace stormtap
