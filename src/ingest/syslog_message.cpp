#include "ingest/syslog_message.h"

#include <algorithm>
#include <cstring>

namespace stormtap {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Printable ASCII other than the space: what a header field may hold.
bool IsPrintUsAscii(char c) { return c > ' ' && c < 127; }

// The word at the start of s, up to the first space (or the end).
std::string_view Word(std::string_view s) {
  return s.substr(0, std::min(s.find(' '), s.size()));
}

// "<PRI>": one to three digits, at most 191. Advances s past it.
bool TakePri(std::string_view& s) {
  if (s.empty() || s[0] != '<') return false;
  size_t i = 1;
  int pri = 0;
  while (i < s.size() && i <= 3 && IsDigit(s[i]))
    pri = pri * 10 + (s[i++] - '0');
  if (i == 1 || i >= s.size() || s[i] != '>' || pri > 191) return false;
  s.remove_prefix(i + 1);
  return true;
}

// "Mmm dd hh:mm:ss " with the day as " d", "0d" or "dd".
bool TakeBsdTime(std::string_view& s) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 16 || s[3] != ' ' || s[15] != ' ') return false;
  if (std::none_of(std::begin(kMonths), std::end(kMonths),
                   [&](const char* m) { return s.substr(0, 3) == m; }))
    return false;
  if (!(s[4] == ' ' || IsDigit(s[4])) || !IsDigit(s[5])) return false;
  const std::string_view t = s.substr(7, 8);
  if (!IsDigit(t[0]) || !IsDigit(t[1]) || t[2] != ':' || !IsDigit(t[3]) ||
      !IsDigit(t[4]) || t[5] != ':' || !IsDigit(t[6]) || !IsDigit(t[7]))
    return false;
  s.remove_prefix(16);
  return true;
}

// An RFC 3339 time as a word ("2025-06-14T10:15:02.5+02:00") and its space.
bool TakeIsoTime(std::string_view& s) {
  const std::string_view w = Word(s);
  if (w.size() < 19 || w.size() == s.size() || !IsDigit(w[0]) ||
      !IsDigit(w[1]) || !IsDigit(w[2]) || !IsDigit(w[3]) || w[4] != '-' ||
      w[10] != 'T')
    return false;
  s.remove_prefix(w.size() + 1);
  return true;
}

// A host name as a header may carry it.
bool ValidHost(std::string_view h) {
  return !h.empty() && h.size() <= kMaxSyslogHost &&
         std::all_of(h.begin(), h.end(), IsPrintUsAscii);
}

// The message text: no byte-order mark, no leading spaces, no trailing CR/LF.
std::string_view CleanMessage(std::string_view m) {
  if (m.substr(0, 3) == "\xEF\xBB\xBF") m.remove_prefix(3);
  while (!m.empty() && m.front() == ' ') m.remove_prefix(1);
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r'))
    m.remove_suffix(1);
  return m;
}

// The structured form after "<PRI>1 ".
std::optional<SyslogMessage> ParseStructured(std::string_view s) {
  SyslogMessage out;
  // TIMESTAMP HOSTNAME APP-NAME PROCID MSGID, each a non-empty word of
  // printable ASCII followed by one space.
  for (int field = 0; field < 5; ++field) {
    const std::string_view w = Word(s);
    if (w.empty() || w.size() == s.size() ||
        !std::all_of(w.begin(), w.end(), IsPrintUsAscii))
      return std::nullopt;
    if (field == 1) {
      if (w.size() > kMaxSyslogHost) return std::nullopt;
      if (w != "-") out.host = w;
    }
    s.remove_prefix(w.size() + 1);
  }
  // STRUCTURED-DATA: "-" or one or more "[ID PARAM="VALUE" ...]" elements;
  // inside a value a backslash takes the next byte with it.
  if (s.empty()) return std::nullopt;
  if (s[0] == '-') {
    s.remove_prefix(1);
  } else {
    if (s[0] != '[') return std::nullopt;
    while (!s.empty() && s[0] == '[') {
      size_t i = 1;
      bool quoted = false;
      for (; i < s.size(); ++i) {
        const char c = s[i];
        if (quoted) {
          if (c == '\\') {
            ++i;
          } else if (c == '"') {
            quoted = false;
          }
        } else if (c == '"') {
          quoted = true;
        } else if (c == ']') {
          break;
        }
      }
      if (i >= s.size()) return std::nullopt;
      s.remove_prefix(i + 1);
    }
  }
  if (!s.empty()) {
    if (s[0] != ' ') return std::nullopt;
    out.message = CleanMessage(s.substr(1));
  }
  return out;
}

// The BSD form after "<PRI>".
SyslogMessage ParseBsd(std::string_view s) {
  SyslogMessage out;
  if (TakeBsdTime(s) || TakeIsoTime(s)) {
    std::string_view w = Word(s);
    // A host name, unless the word is already the tag.
    if (w.size() < s.size() && !w.empty() && w.back() != ':' &&
        w.find('[') == std::string_view::npos && ValidHost(w)) {
      out.host = w;
      s.remove_prefix(w.size() + 1);
      w = Word(s);
    }
    // The tag: a word ending in a colon, then a space (or the end).
    if (!w.empty() && w.back() == ':') s.remove_prefix(w.size());
  }
  out.message = CleanMessage(s);
  return out;
}

}  // namespace

std::optional<SyslogMessage> ParseSyslogMessage(std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr)
    return std::nullopt;
  if (!TakePri(text)) return std::nullopt;
  if (text.substr(0, 2) == "1 ") return ParseStructured(text.substr(2));
  return ParseBsd(text);
}

SyslogFramer::SyslogFramer(size_t max_frame) : max_frame_(max_frame) {}

void SyslogFramer::TakeCounted(std::string_view& data, Sink sink) {
  if (held_.empty() && data.size() >= length_) {
    sink(Event::kFrame, data.substr(0, length_));
    data.remove_prefix(length_);
    state_ = State::kBoundary;
    return;
  }
  if (held_.capacity() < max_frame_) held_.reserve(max_frame_);
  const size_t take = std::min<size_t>(length_ - held_.size(), data.size());
  held_.append(data.data(), take);
  data.remove_prefix(take);
  if (held_.size() == length_) {
    sink(Event::kFrame, held_);
    held_.clear();
    state_ = State::kBoundary;
  }
}

bool SyslogFramer::TakeLine(std::string_view& data, Sink sink) {
  const size_t nl = data.find('\n');
  const size_t n = nl == std::string_view::npos ? data.size() : nl;
  if (held_.size() + n > max_frame_) {
    held_.clear();
    sink(Event::kTooLong, {});
    return false;
  }
  if (nl == std::string_view::npos) {
    if (held_.capacity() < max_frame_) held_.reserve(max_frame_);
    held_.append(data);
    data = {};
    return true;
  }
  if (held_.empty()) {
    sink(Event::kFrame, data.substr(0, n));
  } else {
    held_.append(data.data(), n);
    sink(Event::kFrame, held_);
    held_.clear();
  }
  data.remove_prefix(n + 1);
  state_ = State::kBoundary;
  return true;
}

void SyslogFramer::Finish(Sink sink) {
  if (state_ == State::kLine && !held_.empty()) {
    sink(Event::kFrame, held_);
  } else if (state_ == State::kLength || state_ == State::kCounted) {
    sink(Event::kCutShort, {});
  }
  held_.clear();
  state_ = State::kBoundary;
}

bool SyslogFramer::Feed(std::string_view data, Sink sink) {
  while (!data.empty()) {
    switch (state_) {
      case State::kBoundary:
        if (data[0] == '\n' || data[0] == '\r') {
          data.remove_prefix(1);
        } else if (data[0] >= '1' && data[0] <= '9') {
          state_ = State::kLength;
          length_ = 0;
          ++frames_begun_;
        } else {
          state_ = State::kLine;
          ++frames_begun_;
        }
        break;
      case State::kLength:
        // held_ keeps the digits, so that they can start a line frame.
        while (!data.empty() && IsDigit(data[0]) && held_.size() < 9) {
          length_ = length_ * 10 + static_cast<uint64_t>(data[0] - '0');
          held_ += data[0];
          data.remove_prefix(1);
        }
        if (data.empty()) break;
        if (data[0] == ' ') {
          data.remove_prefix(1);
          held_.clear();
          if (length_ > max_frame_) {
            sink(Event::kTooLong, {});
            state_ = State::kSkipping;
          } else {
            state_ = State::kCounted;
          }
        } else {
          state_ = State::kLine;
        }
        break;
      case State::kCounted:
        TakeCounted(data, sink);
        break;
      case State::kSkipping: {
        const size_t take = std::min<uint64_t>(length_, data.size());
        length_ -= take;
        data.remove_prefix(take);
        if (length_ == 0) state_ = State::kBoundary;
        break;
      }
      case State::kLine:
        if (!TakeLine(data, sink)) return false;
        break;
    }
  }
  return true;
}

}  // namespace stormtap
