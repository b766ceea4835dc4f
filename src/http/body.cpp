#include "http/body.h"

#include <algorithm>

#include <boost/system/errc.hpp>

namespace stormtap::http {

uint64_t FilePart::size() const {
  uint64_t n = tail.size();
  for (const Span& s : spans)
    n += s.lead.size() + static_cast<uint64_t>(s.length);
  return n;
}

uint64_t FilePart::held_bytes() const {
  uint64_t n = tail.size();
  for (const Span& s : spans) n += s.lead.size();
  return n;
}

boost::optional<std::pair<AnswerBody::writer::const_buffers_type, bool>>
AnswerBody::writer::get(boost::beast::error_code& ec) {
  ec = {};
  const FilePart* file = body_.file().get();
  const size_t steps = file ? 2 * file->spans.size() + 2 : 1;
  for (; step_ < steps; ++step_) {
    const bool last = step_ + 1 == steps;
    if (step_ == 0) {
      if (body_.std::string::empty()) continue;
      ++step_;
      return {
          {const_buffers_type(body_.data(), body_.std::string::size()), !last}};
    }
    if (step_ == steps - 1) {  // the tail
      if (file->tail.empty()) continue;
      ++step_;
      return {
          {const_buffers_type(file->tail.data(), file->tail.size()), false}};
    }
    const FilePart::Span& span = file->spans[(step_ - 1) / 2];
    if (step_ % 2 == 1) {  // the span's lead
      if (span.lead.empty()) continue;
      ++step_;
      return {{const_buffers_type(span.lead.data(), span.lead.size()), true}};
    }
    if (done_in_span_ == span.length) {
      done_in_span_ = 0;
      continue;
    }
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkBytes);
    const size_t want = static_cast<size_t>(std::min<int64_t>(
        span.length - done_in_span_, static_cast<int64_t>(kChunkBytes)));
    absl::StatusOr<size_t> got =
        file->source->ReadSome(span.offset + done_in_span_, chunk_.get(), want);
    if (!got.ok() || *got == 0) {
      // The file shrank or failed under the answer: its promised length can
      // no longer be kept, so the connection must end.
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return boost::none;
    }
    done_in_span_ += static_cast<int64_t>(*got);
    return {{const_buffers_type(chunk_.get(), *got), true}};
  }
  return boost::none;
}

}  // namespace stormtap::http
