/*
 * Turns a token file into readers that keep only SHA-256 digests, picks the bearer token out of an
 * Authorization value, and decides requests in AccessGate. Admit copies the current reader list
 * and the peer's block state under mu_, then hashes and compares outside the lock. A matching
 * token clears the peer's strikes; a wrong one counts a failure that may slow that address. Reload
 * parses the file and swaps in a new shared list under the same lock, so a request already holding
 * the old list finishes with it.
 */
#include "http/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <fstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "base/quote.h"
#include "http/reply.h"
#include "http/url.h"

namespace stormtap::http {
namespace {

// A secret starting with this gives the token's digest in hex instead of the token itself.
constexpr std::string_view kHashPrefix = "sha256:";
constexpr char kRealm[] = "Bearer realm=\"stormtap\"";
constexpr char kInvalidToken[] =
    "Bearer realm=\"stormtap\", error=\"invalid_token\"";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs exactly two hex digits per digest byte, 64 in all, high digit first, so "0a" gives byte
// 10. Any other length or any non-hex character gives nullopt.
std::optional<TokenDigest> ParseHexDigest(std::string_view hex) {
  TokenDigest d{};
  if (hex.size() != 2 * d.size()) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return d;
}

// Line feed is not counted as blank, so one left in the text would stay inside a field.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The blank-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  // Skips a run of blanks, then takes the run of non-blanks after it. Trailing blanks leave at
  // equal to start, so no empty field is pushed.
  while (at < line.size()) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !IsBlank(line[at])) ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

std::string AddressText(const AccessGate::Address& a) {
  const boost::asio::ip::address_v6 v6(a);
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6)
        .to_string();
  return v6.to_string();
}

}  // namespace

TokenDigest Sha256(std::string_view bytes) {
  // Looked up once: naming the digest on each call makes the library find
  // its implementation again every time, which costs three times the
  // hashing of a token (every request with a token is hashed).
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  TokenDigest d{};
  unsigned int size = 0;
  // When the one-time fetch gave null, the built-in EVP_sha256() is used instead.
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &size,
             kSha256 != nullptr ? kSha256 : EVP_sha256(), nullptr);
  return d;
}

// Walks the text line by line, numbering lines from 1 so errors name the line at fault.
// Comment-only and blank lines still count in the numbering but add no reader.
absl::StatusOr<std::vector<TokenReader>> ParseTokenFile(std::string_view text) {
  std::vector<TokenReader> readers;
  std::vector<size_t> lines;  // the line of each reader
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a line feed is still taken, and the emptied text then ends the loop.
    text = eol == std::string_view::npos ? std::string_view{}
                                         : text.substr(eol + 1);
    // A '#' anywhere starts a comment, even inside a secret, so a token containing '#' is cut
    // there and then read as a shorter secret.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.empty()) continue;
    auto fault = [number](const std::string& why) {
      return absl::InvalidArgumentError(
          absl::StrCat("línea ", number, ": ", why));
    };
    if (fields.size() != 3)
      return fault("se esperaban tres campos: NOMBRE ROL SECRETO");
    TokenReader r;
    r.name = std::string(fields[0]);
    if (fields[1] == "full") {
      r.role = Role::kFull;
    } else if (fields[1] == "public") {
      r.role = Role::kPublic;
    } else {
      return fault(absl::StrCat("rol desconocido ", QuoteCut(fields[1], 40),
                                " (full o public)"));
    }
    const std::string_view secret = fields[2];
    // A hashed secret is not held to kMinTokenBytes. A clear one is hashed here, so either way
    // only the digest is kept.
    if (secret.starts_with(kHashPrefix)) {
      std::optional<TokenDigest> d =
          ParseHexDigest(secret.substr(kHashPrefix.size()));
      if (!d) return fault("sha256: necesita 64 cifras hexadecimales");
      r.digest = *d;
    } else {
      if (secret.size() < kMinTokenBytes)
        return fault(absl::StrCat("token demasiado corto (al menos ",
                                  kMinTokenBytes, " caracteres)"));
      r.digest = Sha256(secret);
    }
    // A repeated name is refused, and the message gives the line that first used it, kept in lines
    // at the same index as its reader.
    for (size_t i = 0; i < readers.size(); ++i) {
      if (readers[i].name == r.name)
        return fault(absl::StrCat("el nombre ", QuoteCut(r.name, 40),
                                  " ya está en la línea ", lines[i]));
    }
    readers.push_back(std::move(r));
    lines.push_back(number);
  }
  // A file holding only comments and blank lines is refused as well.
  if (readers.empty())
    return absl::InvalidArgumentError("ningún lector (NOMBRE ROL SECRETO)");
  return readers;
}

const TokenReader* MatchToken(std::span<const TokenReader> readers,
                              std::string_view token) {
  const TokenDigest d = Sha256(token);
  const TokenReader* found = nullptr;
  for (const TokenReader& r : readers) {
    // Every reader is compared, whole, whatever came before.
    const bool same = CRYPTO_memcmp(r.digest.data(), d.data(), d.size()) == 0;
    // When two readers share a digest, the one earlier in the file wins.
    if (same && found == nullptr) found = &r;
  }
  return found;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // Needs the six letters of the scheme followed by a space or tab: "Bearer abc" passes, while
  // "Bearerabc" and a bare "Bearer" give nullopt.
  if (authorization.size() <= kScheme.size() ||
      (authorization[kScheme.size()] != ' ' &&
       authorization[kScheme.size()] != '\t'))
    return std::nullopt;
  // The scheme is matched in any case, so "BEARER x" gives "x".
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(authorization[i])) !=
        kScheme[i])
      return std::nullopt;
  }
  // Exactly one field must follow the scheme. Blanks around the token are dropped, while "Bearer a
  // b" or blanks alone give nullopt.
  const std::vector<std::string_view> rest =
      Fields(authorization.substr(kScheme.size()));
  if (rest.size() != 1) return std::nullopt;
  return rest[0];
}

// The path is cleaned before matching, so it is judged the way the router will route it. Only /api
// itself and paths below /api/ match, so /apix stays open.
bool NeedsToken(std::string_view target) {
  const std::optional<Target> t = ParseTarget(target);
  if (!t) return false;  // answered 400 without looking further
  const std::string path = CleanPath(t->path);
  return path == "/api" || path.starts_with("/api/") || path == "/metrics";
}

// The gate starts with no readers and is filled by Reload, so start-up and later reloads read and
// report errors the same way.
absl::StatusOr<std::unique_ptr<AccessGate>> AccessGate::Load(std::string path,
                                                             Options options) {
  std::unique_ptr<AccessGate> gate(
      new AccessGate(std::move(path), {}, std::move(options)));
  if (absl::Status st = gate->Reload(); !st.ok()) return st;
  return gate;
}

AccessGate::AccessGate(std::vector<TokenReader> readers, Options options)
    : AccessGate(std::string(), std::move(readers), std::move(options)) {}

AccessGate::AccessGate(std::string path, std::vector<TokenReader> readers,
                       Options options)
    : path_(std::move(path)),
      options_(std::move(options)),
      readers_(std::make_shared<const std::vector<TokenReader>>(
          std::move(readers))) {}

absl::Status AccessGate::Reload() {
  const std::string where =
      absl::StrCat("archivo de tokens ", path_, " (-auth-file)");
  std::ifstream in(path_, std::ios::binary);
  if (!in)
    return absl::NotFoundError(absl::StrCat(where, ": no se puede leer"));
  // Reads at most one byte past the limit: a count above kMaxTokenFileBytes shows the file is too
  // big without reading all of it. A file of exactly 1 MiB passes.
  std::string text(kMaxTokenFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxTokenFileBytes)
    return absl::InvalidArgumentError(
        absl::StrCat(where, ": más de ", kMaxTokenFileBytes, " bytes"));
  absl::StatusOr<std::vector<TokenReader>> parsed = ParseTokenFile(text);
  if (!parsed.ok())
    return absl::InvalidArgumentError(
        absl::StrCat(where, ", ", parsed.status().message()));
  // The new list is built before mu_ is taken, so requests wait only for the pointer swap.
  auto fresh =
      std::make_shared<const std::vector<TokenReader>>(*std::move(parsed));
  MutexLock lock(&mu_);
  std::swap(readers_, fresh);  // the old list is freed outside the lock
  return absl::OkStatus();
}

size_t AccessGate::reader_count() const {
  MutexLock lock(&mu_);
  return readers_->size();
}

uint64_t AccessGate::failures() const {
  MutexLock lock(&mu_);
  return failures_;
}

uint64_t AccessGate::slowed() const {
  MutexLock lock(&mu_);
  return slowed_;
}

// First drops each address whose block has ended and whose last failure is at least forget_after
// old. If the table is still at max_addresses, it then drops the entry with the oldest last
// failure, even one still blocked, to make room for one more.
void AccessGate::ForgetOldLocked(Clock::time_point now) {
  for (auto it = strikes_.begin(); it != strikes_.end();) {
    const Strikes& s = it->second;
    if (s.blocked_until <= now && now - s.last >= options_.forget_after) {
      strikes_.erase(it++);
    } else {
      ++it;
    }
  }
  if (strikes_.size() < options_.max_addresses) return;
  auto oldest = strikes_.begin();
  for (auto it = strikes_.begin(); it != strikes_.end(); ++it) {
    if (it->second.last < oldest->second.last) oldest = it;
  }
  if (oldest != strikes_.end()) strikes_.erase(oldest);
}

// A failure at least forget_after after the previous one starts the count over. With the defaults
// (5 free failures, first wait 1 s, max wait 60 s), failure 6 waits 1 s, 7 waits 2 s and 8 waits 4
// s. From failure 12 the doubled wait of 64 s is capped to 60 s.
std::chrono::nanoseconds AccessGate::StrikeLocked(const Address& peer,
                                                  Clock::time_point now) {
  auto it = strikes_.find(peer);
  if (it == strikes_.end()) {
    // Makes room before adding, which keeps the table at most max_addresses.
    if (strikes_.size() >= options_.max_addresses) ForgetOldLocked(now);
    it = strikes_.emplace(peer, Strikes{}).first;
  } else if (now - it->second.last >= options_.forget_after) {
    it->second = Strikes{};
  }
  Strikes& s = it->second;
  s.last = now;
  ++s.failures;
  const int over = s.failures - options_.free_failures;
  if (over <= 0) return std::chrono::nanoseconds(0);
  std::chrono::nanoseconds wait = options_.first_wait;
  // Doubling stops once wait reaches max_wait, so a long run of failures does not keep growing the
  // value.
  for (int i = 1; i < over && wait < options_.max_wait; ++i) wait *= 2;
  wait = std::min(wait, options_.max_wait);
  s.blocked_until = now + wait;
  return wait;
}

// The block check comes before the token is looked at, so a slowed address gets 429 even when it
// sends a right token.
std::optional<Role> AccessGate::Admit(const Request& req, const Address& peer,
                                      Response& res) {
  const auto field = req.find(bhttp::field::authorization);
  const std::optional<std::string_view> token =
      field == req.end() ? std::nullopt
                         : BearerToken(std::string_view(field->value().data(),
                                                        field->value().size()));
  const Clock::time_point now = options_.now();
  std::shared_ptr<const std::vector<TokenReader>> readers;
  std::chrono::nanoseconds blocked(0);
  {
    MutexLock lock(&mu_);
    readers = readers_;
    // Only a wait still running counts; an address past blocked_until may try again.
    if (auto it = strikes_.find(peer);
        it != strikes_.end() && it->second.blocked_until > now) {
      blocked = it->second.blocked_until - now;
      ++slowed_;
    }
  }
  if (blocked > std::chrono::nanoseconds(0)) {
    // Rounded up to whole seconds and at least 1, so 1.2 s left gives Retry-After: 2.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(blocked).count();
    WriteError(res, "429 Too Many Requests", 429);
    SetCorsHeaders(res, options_.cors, /*bearer_tokens=*/true);
    res.set(bhttp::field::retry_after,
            std::to_string(std::max<int64_t>(1, secs)));
    return std::nullopt;
  }
  // A missing or malformed bearer value is not a strike; only a token that matches no reader
  // counts as a failure.
  if (!token) {
    if (options_.public_without_token) return Role::kPublic;
    WriteError(res, "401 Unauthorized", 401);
    SetCorsHeaders(res, options_.cors, /*bearer_tokens=*/true);
    res.set(bhttp::field::www_authenticate, kRealm);
    return std::nullopt;
  }
  // Hashing and comparing run on the copied list without mu_, so a Reload in the meantime does not
  // change this decision.
  if (const TokenReader* r = MatchToken(*readers, *token)) {
    const Role role = r->role;
    MutexLock lock(&mu_);
    // A right token wipes the address's failures, so its count starts over.
    strikes_.erase(peer);
    return role;
  }
  uint64_t count = 0;
  std::chrono::nanoseconds wait(0);
  {
    MutexLock lock(&mu_);
    count = ++failures_;
    wait = StrikeLocked(peer, now);
  }
  // Whether to log goes by the count of failures from every address, not by this address's own
  // count.
  if (WorthLogging(count)) {
    Log("[auth] token no válido desde %s (%d fallos en total)%s",
        AddressText(peer), count,
        wait > std::chrono::nanoseconds(0)
            ? absl::StrCat(
                  ", frenada ",
                  std::chrono::ceil<std::chrono::seconds>(wait).count(), " s")
            : "");
  }
  WriteError(res, "401 Unauthorized", 401);
  SetCorsHeaders(res, options_.cors, /*bearer_tokens=*/true);
  res.set(bhttp::field::www_authenticate, kInvalidToken);
  return std::nullopt;
}

}  // namespace stormtap::http
