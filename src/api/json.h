// A small byte-exact JSON writer that appends into a std::string: strings
// escaped the way the API's clients expect, integers, shortest round-trip
// doubles, RFC 3339 times, and the JSON forms of a connection and of the
// store's counters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "store/conn.h"
#include "store/store.h"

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

// One connection's record: {"ip","time","method","path","status","bytes",
// "ua"}; empty method, path and user agent are left out. The store keeps
// records in this form, encoded once when they are added.
void AppendConn(std::string& out, const ConnView& c);
// The same record written at p, which has room for ConnJsonBound(c) bytes;
// returns its end.
size_t ConnJsonBound(const ConnView& c);
char* WriteConn(char* p, const ConnView& c);
inline void AppendConn(std::string& out, const Conn& c) {
  AppendConn(out, ViewOf(c));
}

// {"buffered","capacity","first_seq","last_seq","total","served","released",
// "dropped_total","clients"}, all present.
void AppendStats(std::string& out, const StoreStats& s);

}  // namespace stormtap
