#include "store/record.h"

#include <cstring>

#include "base/json.h"

namespace stormtap {

namespace {

// The members up to the user agent, with their keys and punctuation, at
// most: every other byte is bounded by the texts' lengths.
constexpr size_t kConnFixedBytes =
    sizeof(
        "{\"ip\":,\"time\":,\"method\":,\"path\":,\"status\":,"
        "\"bytes\":,\"ua\":,\"host\":,\"vhost\":,\"rt\":.}") +
    6 * 2 + kJsonTimeMaxBytes + 3 * kJsonIntMaxBytes + 6;

// Microseconds as a decimal number of seconds: "0.123", "2", "1.5".
char* WriteSeconds(char* p, int64_t us) {
  p = WriteJsonInt(p, us / 1000000);
  int64_t frac = us % 1000000;
  if (frac == 0) return p;
  *p++ = '.';
  int digits = 6;
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  return p + digits;
}

}  // namespace

size_t ConnJsonBound(const ConnView& c) {
  return kConnFixedBytes + c.extra_members.size() +
         kJsonMaxEscapedPerByte *
             (c.ip.size() + c.method.size() + c.path.size() + c.ua.size() +
              c.host.size() + c.vhost.size());
}

// Keys are fixed ASCII names that need no escaping; each is written together
// with its punctuation in one piece.
char* WriteConn(char* p, const ConnView& c) {
  p = WriteJsonLiteral(p, "{\"ip\":");
  p = WriteJsonString(p, c.ip);
  p = WriteJsonLiteral(p, ",\"time\":");
  p = WriteJsonTime(p, c.time);
  if (!c.method.empty()) {
    p = WriteJsonLiteral(p, ",\"method\":");
    p = WriteJsonString(p, c.method);
  }
  if (!c.path.empty()) {
    p = WriteJsonLiteral(p, ",\"path\":");
    p = WriteJsonString(p, c.path);
  }
  p = WriteJsonLiteral(p, ",\"status\":");
  p = WriteJsonInt(p, c.status);
  p = WriteJsonLiteral(p, ",\"bytes\":");
  p = WriteJsonInt(p, c.bytes);
  if (!c.ua.empty()) {
    p = WriteJsonLiteral(p, ",\"ua\":");
    p = WriteJsonString(p, c.ua);
  }
  // Members a record gains later (where the address is, which host logged
  // it) come last, each as ,"key":value, before the closing brace.
  if (!c.extra_members.empty()) {
    std::memcpy(p, c.extra_members.data(), c.extra_members.size());
    p += c.extra_members.size();
  }
  if (!c.host.empty()) {
    p = WriteJsonLiteral(p, ",\"host\":");
    p = WriteJsonString(p, c.host);
  }
  if (!c.vhost.empty()) {
    p = WriteJsonLiteral(p, ",\"vhost\":");
    p = WriteJsonString(p, c.vhost);
  }
  if (c.rt_us >= 0) {
    p = WriteJsonLiteral(p, ",\"rt\":");
    p = WriteSeconds(p, c.rt_us);
  }
  *p++ = '}';
  return p;
}

void AppendConn(std::string& out, const ConnView& c) {
  AppendWritten(out, ConnJsonBound(c),
                [&c](char* p) { return WriteConn(p, c); });
}

}  // namespace stormtap
