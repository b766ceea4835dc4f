// The small facts the store keeps beside each record so that a filtered read
// never reads the record's JSON back: status, method, sender and virtual
// host (as ids of a bounded table of names), country, client address and
// user-agent class, 24 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/conn.h"
#include "store/ua_class.h"

namespace stormtap {

// Countries as one number: 0 for none, else 1 + 26 * first + second letter.
std::optional<uint16_t> CountryNumber(std::string_view cc);

// The country code the record's "geo" member carries (extra_members starts
// `,"geo":{"cc":"XX"` when the locator found one), or empty.
std::string_view CountryOfMembers(std::string_view extra_members);

class RecordAttributes {
 public:
  static constexpr uint32_t kMaxStatus = 1023;

  uint32_t status() const { return status_method_ & 0x3ff; }
  uint32_t method() const { return status_method_ >> 10; }
  uint32_t country() const { return place_ua_ & 0x3ff; }
  UaClass ua_class() const {
    return static_cast<UaClass>((place_ua_ >> 10) & 0x1f);
  }
  bool has_address() const { return (place_ua_ >> 15) != 0; }
  // The client address as stored (masked with -anonymize-ip), IPv4 mapped
  // into IPv6; all zero without an address.
  const std::array<uint8_t, 16>& address() const { return address_; }
  uint32_t host() const { return host_; }
  uint32_t vhost() const { return vhost_; }

  void Set(uint32_t status, uint32_t method, uint32_t country, UaClass ua,
           const std::optional<std::array<uint8_t, 16>>& address, uint32_t host,
           uint32_t vhost);

 private:
  std::array<uint8_t, 16> address_;
  uint16_t status_method_;  // status: 10 bits; method id: 6 bits
  uint16_t place_ua_;       // country: 10 bits; ua class: 5; has address: 1
  uint16_t host_;
  uint16_t vhost_;
};
static_assert(sizeof(RecordAttributes) == 24);

// A bounded table of names (methods, senders, virtual hosts), each given an
// id once: 0 is the empty name, 1..max_ids the names in the order first met,
// and every name past the bound shares max_ids + 1, which no filter matches.
// Names are never forgotten, so the views NameOf hands out stay valid.
//
// Not safe for concurrent use: the store keeps its tables under its lock.
class NameIds {
 public:
  explicit NameIds(uint32_t max_ids) : max_ids_(max_ids) {}

  uint32_t Intern(std::string_view name);
  // The id of a name met before; nullopt for one never met (or met past
  // the bound).
  std::optional<uint32_t> Find(std::string_view name) const;
  // The name of an id; empty for 0 and for the shared id past the bound.
  std::string_view NameOf(uint32_t id) const;
  // The table's bytes: its names and an estimate of its index.
  uint64_t MemoryBytes() const { return bytes_; }

 private:
  const uint32_t max_ids_;
  std::deque<std::string> names_;  // id - 1; its elements never move
  std::unordered_map<std::string_view, uint32_t> ids_;  // views into names_
  uint64_t bytes_ = 0;
};

}  // namespace stormtap
