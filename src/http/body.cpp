/*
 * Sizes the parts of an answer's body and writes the body out for Beast. The order is the body's
 * own text, then the shared pieces and tail, then each file span's held lead and bytes read from
 * the source in chunks, then the file tail. The writer keeps its place across get calls in
 * text_done_, shared_step_, step_ and done_in_span_.
 */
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

// Only the leads and the tail sit in memory. Span bytes are read from the file while writing, so
// size() counts them but this does not.
uint64_t FilePart::held_bytes() const {
  uint64_t n = tail.size();
  for (const Span& s : spans) n += s.lead.size();
  return n;
}

uint64_t SharedPart::size() const {
  uint64_t n = tail.size();
  for (const std::string_view piece : pieces) n += piece.size();
  return n;
}

std::string BodyValue::Joined() const {
  std::string out(data(), std::string::size());
  if (shared_) {
    for (const std::string_view piece : shared_->pieces) out.append(piece);
    out += shared_->tail;
  }
  return out;
}

boost::optional<std::pair<AnswerBody::writer::const_buffers_type, bool>>
AnswerBody::writer::get(boost::beast::error_code& ec) {
  ec = {};
  const SharedPart* shared = body_.shared().get();
  const FilePart* file = body_.file().get();
  if (!text_done_) {
    text_done_ = true;
    if (!body_.std::string::empty()) {
      const bool more = shared != nullptr || file != nullptr;
      return {{One(body_.data(), body_.std::string::size()), more}};
    }
  }
  if (shared != nullptr) {
    // The pieces, then the tail, kGather at most to a call.
    size_t n = 0;
    // shared_step_ runs one past the pieces, and that last step is the tail. Empty pieces are
    // skipped.
    for (; shared_step_ <= shared->pieces.size() && n < kGather;
         ++shared_step_) {
      const std::string_view piece = shared_step_ < shared->pieces.size()
                                         ? shared->pieces[shared_step_]
                                         : std::string_view(shared->tail);
      if (!piece.empty())
        gathered_[n++] = boost::asio::const_buffer(piece.data(), piece.size());
    }
    if (n > 0) {
      const bool more =
          shared_step_ <= shared->pieces.size() || file != nullptr;
      return {{const_buffers_type(gathered_.data(), n), more}};
    }
  }
  if (file == nullptr) return boost::none;
  // The last step is the tail. Below it, odd steps are a span's lead and even ones its file bytes,
  // for span (step_-1)/2. With two spans that gives lead 1, bytes 2, lead 3, bytes 4 and tail 5.
  const size_t steps = 2 * file->spans.size() + 2;
  for (; step_ < steps; ++step_) {
    if (step_ == steps - 1) {  // the tail
      if (file->tail.empty()) continue;
      ++step_;
      return {{One(file->tail.data(), file->tail.size()), false}};
    }
    const FilePart::Span& span = file->spans[(step_ - 1) / 2];
    if (step_ % 2 == 1) {  // the span's lead
      if (span.lead.empty()) continue;
      ++step_;
      return {{One(span.lead.data(), span.lead.size()), true}};
    }
    // A span's even step stays put until all its bytes are read, so each call returns at most
    // kChunkBytes of it.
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
    return {{One(chunk_.get(), *got), true}};
  }
  return boost::none;
}

}  // namespace stormtap::http
