// Access tokens (-auth-file): the file of readers, each a name, a role and a
// secret; the check of a request's bearer token, in constant time; and the
// pace of failures, counted, logged sparingly and slowed per client address.
//
// AccessGate is safe for concurrent use: sessions on every pool thread ask
// it at once while a SIGHUP reloads its file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "http/message.h"

namespace stormtap::http {

using TokenDigest = std::array<unsigned char, 32>;  // SHA-256

// One line of the token file: who, what they may see, and the SHA-256 of
// their token (kept only as a digest, whichever way the file wrote it).
struct TokenReader {
  std::string name;
  Role role = Role::kFull;
  TokenDigest digest{};
};

// The largest token file read, and the shortest token a file may give in
// clear.
inline constexpr size_t kMaxTokenFileBytes = 1 << 20;
inline constexpr size_t kMinTokenBytes = 16;

// Pure: the readers of a token file's text. Each line is "NAME ROLE SECRET"
// with fields separated by blanks; '#' starts a comment; blank lines are
// skipped. ROLE is "full" or "public"; SECRET is the token itself (at least
// kMinTokenBytes) or "sha256:" and the 64 hex digits of its SHA-256. The
// error is the first fault: "línea N: REASON". A file without readers is
// refused.
absl::StatusOr<std::vector<TokenReader>> ParseTokenFile(std::string_view text);

// The SHA-256 of bytes.
TokenDigest Sha256(std::string_view bytes);

// The reader whose token this is, or null. The token's digest is compared
// with every reader's, each whole and in constant time, so the time taken
// tells nothing of which reader matched or how much of a token was right.
const TokenReader* MatchToken(std::span<const TokenReader> readers,
                              std::string_view token);

// The token of an Authorization value "Bearer TOKEN" (the scheme in any
// case), or nullopt.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// Whether a request target needs a token: every path under /api, and
// /metrics, read as the router reads them (decoded and cleaned). The page's
// files, /healthz and /readyz stay open.
bool NeedsToken(std::string_view target);

class AccessGate {
 public:
  using Clock = std::chrono::steady_clock;
  // A client address: the 16 bytes of an IPv6 address, IPv4 mapped.
  using Address = std::array<unsigned char, 16>;

  struct Options {
    // Failed tokens one address may send before it is slowed; each further
    // failure doubles its wait, from first_wait up to max_wait.
    int free_failures = 5;
    std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
    std::chrono::nanoseconds max_wait = std::chrono::seconds(60);
    // Addresses whose failures are remembered at once; a full table forgets
    // the one that failed longest ago. An address that has not failed for
    // forget_after starts over.
    size_t max_addresses = 4096;
    std::chrono::nanoseconds forget_after = std::chrono::minutes(10);
    // A request with no token is let in as a public reader (-public)
    // instead of being answered 401.
    bool public_without_token = false;
    // The Access-Control-Allow-Origin of every answer (-cors; empty: none):
    // refusals carry the cross-origin headers too, so a page of another
    // origin sees the 401 or 429 instead of a failed request.
    std::string cors;
    // The clock (tests set their own).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  // Reads the file; the error is the start-up line, naming the file and the
  // line at fault.
  static absl::StatusOr<std::unique_ptr<AccessGate>> Load(std::string path,
                                                          Options options);
  static absl::StatusOr<std::unique_ptr<AccessGate>> Load(std::string path) {
    return Load(std::move(path), Options());
  }
  // A gate over readers already parsed (tests), with no file to reload.
  AccessGate(std::vector<TokenReader> readers, Options options);

  // Reads the file again: when sound, its readers replace the old ones for
  // every request from now on (a revoked token is refused at its next
  // request); when not, the old ones stay and the error says why.
  absl::Status Reload() ABSL_LOCKS_EXCLUDED(mu_);

  // Decides one request from `peer` that NeedsToken: the reader's role, or
  // nullopt with res filled in: "429 Too Many Requests" with Retry-After
  // while the address is slowed, else "401 Unauthorized" with
  // WWW-Authenticate (a wrong token also counts as a failure, and is
  // logged at a bounded pace); refusals carry the cross-origin headers.
  std::optional<Role> Admit(const Request& req, const Address& peer,
                            Response& res) ABSL_LOCKS_EXCLUDED(mu_);

  const std::string& path() const { return path_; }
  size_t reader_count() const ABSL_LOCKS_EXCLUDED(mu_);
  // Wrong tokens received, and requests refused while slowed.
  uint64_t failures() const ABSL_LOCKS_EXCLUDED(mu_);
  uint64_t slowed() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Strikes {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point blocked_until;
  };
  AccessGate(std::string path, std::vector<TokenReader> readers,
             Options options);
  // Counts a failure of peer; the wait it now has (zero: none).
  std::chrono::nanoseconds StrikeLocked(const Address& peer,
                                        Clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ForgetOldLocked(Clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const Options options_;
  mutable absl::Mutex mu_;
  std::shared_ptr<const std::vector<TokenReader>> readers_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<Address, Strikes> strikes_ ABSL_GUARDED_BY(mu_);
  uint64_t failures_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t slowed_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace stormtap::http
