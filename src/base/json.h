// A small byte-exact JSON writer that appends into a std::string: strings
// escaped the way the API's clients expect, integers, shortest round-trip
// doubles and RFC 3339 times. It knows no document of its own: the stored
// record (store/record.h) and the API's documents are built from these parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/time.h"

namespace stormtap {

// A quoted JSON string. Escapes '"' and '\\', \b \t \n \f \r, other bytes
// below 0x20 as \u00xx, '<' '>' '&' as \u003c \u003e \u0026, U+2028/U+2029
// as \u2028 \u2029, and every byte outside a valid UTF-8 sequence as \ufffd.
// Everything else, 0x7f included, is copied unchanged.
void AppendString(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
void AppendBool(std::string& out, bool v);

// The shortest decimal that reads back as v: plain notation for
// 1e-6 <= |v| < 1e21 (and 0), exponent form otherwise ("9.5367431640625e-7",
// "1e+21"). NaN and the infinities have no JSON form and are written null.
void AppendDouble(std::string& out, double v);

// A quoted RFC 3339 time in its own offset. A time without that form (an
// offset of a day or more, or a year outside 0..9999) is written in UTC, and
// if even that has no form, as the nearest time that has one.
void AppendTime(std::string& out, const Timestamp& t);

// ---- Writing into room made beforehand ------------------------------------
// For an encoder that sizes its output once (the store's record): each
// Write... writes at p, which has room for what its bound says, and returns
// the end of what it wrote.

// The most one input byte of a string can become: a control byte's \u00xx.
inline constexpr size_t kJsonMaxEscapedPerByte = 6;
// The most WriteJsonTime writes: the RFC 3339 form and its quotes.
inline constexpr size_t kJsonTimeMaxBytes = kRfc3339MaxBytes + 2;
// The most WriteJsonInt writes.
inline constexpr size_t kJsonIntMaxBytes = 24;

// The string as AppendString writes it; room for
// kJsonMaxEscapedPerByte * s.size() + 2 bytes.
char* WriteJsonString(char* p, std::string_view s);
// The time as AppendTime writes it; room for kJsonTimeMaxBytes.
char* WriteJsonTime(char* p, const Timestamp& t);
// The integer as AppendInt writes it; room for kJsonIntMaxBytes.
char* WriteJsonInt(char* p, int64_t v);

// Writes `text` as it is (fixed names and punctuation around values).
template <size_t N>
inline char* WriteJsonLiteral(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

// Runs write(p) with room for `bound` bytes and appends what it wrote to
// out: from a buffer on the stack when that is large enough, else straight
// into out grown by the bound and cut back after.
template <typename Write>
void AppendWritten(std::string& out, size_t bound, Write write) {
  constexpr size_t kStackBytes = 4096;
  if (bound <= kStackBytes) {
    char buf[kStackBytes];
    const char* const end = write(buf);
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  const size_t old = out.size();
  out.resize(old + bound);
  const char* const end = write(out.data() + old);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace stormtap
