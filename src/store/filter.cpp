/*
 * Checks records against a reader's filter. BoundFilter first turns the method, sender and
 * virtual-host names into the store's ids. MatchesAttributes then tests each non-empty list
 * against the packed attributes and stops at the first one that disagrees. MatchesPath tests the
 * path that RecordPath takes out of the record's JSON; RecordPath copies the path into the
 * caller's scratch only when it holds an escape.
 */
#include "store/filter.h"

#include <algorithm>

namespace stormtap {

namespace {

// Names never met are dropped. A list made only of such names gives no ids, while the filter's own
// list is still non-empty, so that check then rejects every record.
std::vector<uint32_t> IdsOf(const std::vector<std::string>& names,
                            const NameIds& table) {
  std::vector<uint32_t> ids;
  for (const std::string& name : names) {
    // A name never met matches no record buffered now.
    if (const std::optional<uint32_t> id = table.Find(name)) ids.push_back(*id);
  }
  return ids;
}

// Whole bytes are compared first, then the top bits of the next byte. With bits = 100 that is 12
// whole bytes, then 4 bits under the mask 0xf0.
bool InBlock(const std::array<uint8_t, 16>& a, const AddressBlock& block) {
  const int whole = block.bits / 8;
  for (int i = 0; i < whole; ++i)
    if (a[static_cast<size_t>(i)] != block.bytes[static_cast<size_t>(i)])
      return false;
  const int rest = block.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) ==
         (block.bytes[static_cast<size_t>(whole)] & mask);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[i..], or -1.
int32_t Hex4(std::string_view s, size_t i) {
  // Fewer than four characters left gives -1.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexValue(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Encodes the code point as UTF-8 in 1 to 4 bytes, chosen by its range; 0xe9 becomes 0xc3 0xa9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

BoundFilter::BoundFilter(const RecordFilter& filter, const NameIds& methods,
                         const NameIds& hosts, const NameIds& vhosts)
    : filter_(filter) {
  // Ids of 64 or more set no bit of the mask, so they match no record.
  for (const uint32_t id : IdsOf(filter.methods, methods))
    if (id < 64) method_mask_ |= uint64_t{1} << id;
  hosts_ = IdsOf(filter.hosts, hosts);
  vhosts_ = IdsOf(filter.vhosts, vhosts);
}

bool BoundFilter::MatchesAttributes(const RecordAttributes& a) const {
  if (!filter_.statuses.empty()) {
    const uint32_t s = a.status();
    if (std::none_of(
            filter_.statuses.begin(), filter_.statuses.end(),
            [s](const StatusRange& r) { return s >= r.low && s <= r.high; }))
      return false;
  }
  if (!filter_.methods.empty() && (method_mask_ >> a.method() & 1) == 0)
    return false;
  if (!filter_.hosts.empty() &&
      std::find(hosts_.begin(), hosts_.end(), a.host()) == hosts_.end())
    return false;
  if (!filter_.vhosts.empty() &&
      std::find(vhosts_.begin(), vhosts_.end(), a.vhost()) == vhosts_.end())
    return false;
  if (!filter_.countries.empty() &&
      std::find(filter_.countries.begin(), filter_.countries.end(),
                a.country()) == filter_.countries.end())
    return false;
  // true keeps only kBot and kScript; false keeps every other class.
  if (filter_.bot) {
    const UaClass c = a.ua_class();
    if ((c == UaClass::kBot || c == UaClass::kScript) != *filter_.bot)
      return false;
  }
  if (!filter_.addresses.empty()) {
    // A record without an address fails every address filter.
    if (!a.has_address()) return false;
    if (std::none_of(
            filter_.addresses.begin(), filter_.addresses.end(),
            [&a](const AddressBlock& b) { return InBlock(a.address(), b); }))
      return false;
  }
  return true;
}

bool BoundFilter::MatchesPath(std::string_view path) const {
  // The expression wins over the prefix. Call this only when needs_path() holds, because without
  // an expression the prefix is dereferenced.
  if (filter_.path_expression)
    return re2::RE2::PartialMatch(path, *filter_.path_expression);
  // substr clips at the path's end, so a path shorter than the prefix compares unequal.
  return path.substr(0, filter_.path_prefix->size()) == *filter_.path_prefix;
}

std::string_view RecordPath(std::string_view record, std::string& scratch) {
  // The members before "path" are the address, the time and the method, all
  // strings; `,"` never occurs inside a string as records write them (every
  // quote in one is escaped), so the first `,"path":"` is the member's.
  constexpr std::string_view kKey = ",\"path\":\"";
  const size_t at = record.find(kKey);
  if (at == std::string_view::npos) return {};
  const size_t from = at + kKey.size();
  size_t end = from;
  bool escaped = false;
  // A backslash steps over the character after it, so an escaped quote does not end the string. A
  // trailing backslash can push end one past the record, which std::min below takes back.
  while (end < record.size() && record[end] != '"') {
    if (record[end] == '\\') {
      escaped = true;
      ++end;
    }
    ++end;
  }
  const std::string_view raw =
      record.substr(from, std::min(end, record.size()) - from);
  // With no escapes, the view into the record is returned and nothing is copied.
  if (!escaped) return raw;
  scratch.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // A backslash that is the last character is kept as it is.
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      scratch += raw[i];
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b':
        scratch += '\b';
        break;
      case 'f':
        scratch += '\f';
        break;
      case 'n':
        scratch += '\n';
        break;
      case 'r':
        scratch += '\r';
        break;
      case 't':
        scratch += '\t';
        break;
      case 'u': {
        int32_t cp = Hex4(raw, i + 1);
        if (cp < 0) break;
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00 && i + 2 < raw.size() &&
            raw[i + 1] == '\\' && raw[i + 2] == 'u') {
          const int32_t low = Hex4(raw, i + 3);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            i += 6;
          }
        }
        AppendUtf8(scratch, static_cast<uint32_t>(cp));
        break;
      }
      default:
        scratch += e;
        break;  // '"', '\\', '/'
    }
  }
  return scratch;
}

}  // namespace stormtap
