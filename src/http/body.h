// The body of an answer: text held in memory, optionally followed by parts
// of one open file that are read in bounded chunks while the answer is being
// written, so that an answer's memory never grows with the file it sends.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace stormtap::http {

// Something whose bytes can be read at an offset: an open file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes at offset off into out; the count read, 0 at the end.
  virtual absl::StatusOr<size_t> ReadSome(int64_t off, char* out,
                                          size_t n) const = 0;
};

// The parts of a file that follow an answer's text: each span is a piece of
// text, then `length` bytes of the source from `offset`; `tail` comes last.
struct FilePart {
  struct Span {
    std::string lead;
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::shared_ptr<const ByteSource> source;
  std::vector<Span> spans;
  std::string tail;

  uint64_t size() const;
  // The bytes held in memory for it (texts, not the file).
  uint64_t held_bytes() const;
};

// Bytes held elsewhere and sent as they are, without a copy: pieces of
// memory that `owner` keeps alive until the answer is done with them (the
// store's segments), then `tail`. The pieces lie in `blocks`, each
// block_bytes long: the answer budget counts each block once, however many
// answers in flight send from it.
struct SharedPart {
  std::shared_ptr<const void> owner;
  std::vector<std::string_view> pieces;
  std::string tail;
  std::vector<const void*> blocks;
  uint64_t block_bytes = 0;
  // The blocks' pages may be lent to the kernel (see page_pipe.h): the owner
  // never writes them again, and frees them only by unmapping them.
  bool lendable = false;

  uint64_t size() const;
};

// The value of an answer's body. It is the answer's text (so handlers use it
// as a string), plus an optional shared part and an optional file part sent
// after the text, in that order. Assigning a string or clearing drops both.
class BodyValue : public std::string {
 public:
  BodyValue() = default;
  BodyValue(std::string s) : std::string(std::move(s)) {}  // NOLINT
  BodyValue(const char* s) : std::string(s) {}             // NOLINT
  BodyValue& operator=(std::string s) {
    std::string::operator=(std::move(s));
    shared_.reset();
    file_.reset();
    return *this;
  }
  BodyValue& operator=(const char* s) { return *this = std::string(s); }

  void clear() {
    std::string::clear();
    shared_.reset();
    file_.reset();
  }
  bool empty() const { return std::string::empty() && !shared_ && !file_; }

  const std::shared_ptr<const SharedPart>& shared() const { return shared_; }
  void set_shared(std::shared_ptr<const SharedPart> p) {
    shared_ = std::move(p);
  }

  const std::shared_ptr<const FilePart>& file() const { return file_; }
  void set_file(std::shared_ptr<const FilePart> f) { file_ = std::move(f); }

  // Every byte the body sends: the text, the shared part, the file part.
  uint64_t total_size() const {
    return std::string::size() + (shared_ ? shared_->size() : 0) +
           (file_ ? file_->size() : 0);
  }
  // The bytes it holds in memory of its own: the text, the shared part's
  // tail and the file part's texts (the shared part's blocks are counted
  // apart, see SharedPart).
  uint64_t held_bytes() const {
    return std::string::size() + (shared_ ? shared_->tail.size() : 0) +
           (file_ ? file_->held_bytes() : 0);
  }
  // The text and the shared part as one string (for tests and logs).
  std::string Joined() const;

 private:
  std::shared_ptr<const SharedPart> shared_;
  std::shared_ptr<const FilePart> file_;
};

// The Beast body type of answers. Its writer hands out the text, then each
// piece of the shared part and its tail, then reads the file part through one
// buffer of kChunkBytes, allocated only when a file part is sent; a source that
// ends early is an error.
struct AnswerBody {
  using value_type = BodyValue;
  static constexpr size_t kChunkBytes = 64 * 1024;

  static std::uint64_t size(const value_type& v) { return v.total_size(); }

  // writer and const_buffers_type are the names Beast looks up.
  class writer {  // NOLINT(readability-identifier-naming)
   public:
    // Several buffers at a time, so that the shared part's pieces go out
    // up to kGather (as many as one writev takes here) to a write.
    using const_buffers_type =  // NOLINT(readability-identifier-naming)
        std::span<const boost::asio::const_buffer>;
    static constexpr size_t kGather = 64;

    template <bool IsRequest, class Fields>
    writer(const boost::beast::http::header<IsRequest, Fields>&,
           const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(
        boost::beast::error_code& ec);

   private:
    // Hands out one buffer.
    const_buffers_type One(const void* data, size_t n) {
      gathered_[0] = boost::asio::const_buffer(data, n);
      return const_buffers_type(gathered_.data(), 1);
    }

    const value_type& body_;
    // The buffers last handed out; Beast asks for more only once it has
    // written them.
    std::array<boost::asio::const_buffer, kGather> gathered_;
    // Where the writer is in the shared part: its piece, or its tail at
    // pieces.size(); past that the file part.
    size_t shared_step_ = 0;
    bool text_done_ = false;
    // Where the writer is in the file part: for span i, 2i+1 its lead and
    // 2i+2 its file bytes; then the tail; then the end.
    size_t step_ = 1;
    int64_t done_in_span_ = 0;
    std::unique_ptr<char[]> chunk_;
  };
};

}  // namespace stormtap::http
