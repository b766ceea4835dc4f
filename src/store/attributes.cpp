/*
 * Turns a record's facts into the packed 24-byte attributes and gives names small ids.
 * CountryNumber and CountryOfMembers turn the pre-encoded geo member into a 10-bit country number.
 * Set packs status, method, country, user-agent class and an address flag into two 16-bit words
 * beside the address and host ids. NameIds hands out ids in first-met order, up to a bound.
 */
#include "store/attributes.h"

#include <algorithm>

namespace stormtap {

// Letters are taken case-insensitively; "us" gives 1 + 26 * 20 + 18 = 539, and "ZZ" gives the
// largest number, 676, which fits the 10 bits of the country field.
std::optional<uint16_t> CountryNumber(std::string_view cc) {
  if (cc.size() != 2) return std::nullopt;
  int letters[2];
  for (int i = 0; i < 2; ++i) {
    char c = cc[static_cast<size_t>(i)];
    // In ASCII the lower-case letters lie 32 above the upper-case ones.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c < 'A' || c > 'Z') return std::nullopt;
    letters[i] = c - 'A';
  }
  return static_cast<uint16_t>(1 + 26 * letters[0] + letters[1]);
}

std::string_view CountryOfMembers(std::string_view extra_members) {
  constexpr std::string_view kHead = ",\"geo\":{\"cc\":\"";
  if (extra_members.substr(0, kHead.size()) != kHead) return {};
  const std::string_view rest = extra_members.substr(kHead.size());
  // The third character must be the closing quote, so only a code of exactly two characters is
  // returned.
  if (rest.size() < 3 || rest[2] != '"') return {};
  return rest.substr(0, 2);
}

void RecordAttributes::Set(
    uint32_t status, uint32_t method, uint32_t country, UaClass ua,
    const std::optional<std::array<uint8_t, 16>>& address, uint32_t host,
    uint32_t vhost) {
  // The status is clamped to 1023 to fit its 10 bits, and the method id goes in the six bits above
  // it.
  status_method_ =
      static_cast<uint16_t>(std::min(status, kMaxStatus) | (method << 10));
  place_ua_ = static_cast<uint16_t>((country & 0x3ff) |
                                    ((static_cast<uint32_t>(ua) & 0x1f) << 10) |
                                    (address ? 0x8000u : 0u));
  if (address) {
    address_ = *address;
  } else {
    address_.fill(0);
  }
  host_ = static_cast<uint16_t>(host);
  vhost_ = static_cast<uint16_t>(vhost);
}

uint32_t NameIds::Intern(std::string_view name) {
  if (name.empty()) return 0;
  if (const auto it = ids_.find(name); it != ids_.end()) return it->second;
  // A new name past the bound is not stored: it gets max_ids_ + 1, which Find later reports as
  // never met.
  if (names_.size() >= max_ids_) return max_ids_ + 1;
  // A deque keeps its elements in place on emplace_back, so the views used as keys in ids_ stay
  // valid.
  const std::string& kept = names_.emplace_back(name);
  const auto id = static_cast<uint32_t>(names_.size());
  ids_.emplace(kept, id);
  // The name, its string and a node of the index with its bucket.
  bytes_ += kept.capacity() + 1 + sizeof(std::string) + 64;
  return id;
}

std::optional<uint32_t> NameIds::Find(std::string_view name) const {
  if (name.empty()) return 0;
  const auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string_view NameIds::NameOf(uint32_t id) const {
  // names_ never holds more than max_ids_ names, so the shared id max_ids_ + 1 falls past its size
  // and gives an empty view.
  if (id == 0 || id > names_.size()) return {};
  return names_[id - 1];
}

}  // namespace stormtap
