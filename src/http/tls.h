// HTTPS for the listener: the certificate pair (-tls-cert, -tls-key) loaded
// into an OpenSSL context with the server's protocol settings, and replaced
// whole when the files are read again, so that new connections take the new
// pair while open ones keep the one they began with.
//
// TlsCredentials is safe for concurrent use: sessions take the current
// context from any thread while a reload or the file watch replaces it.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"

namespace stormtap::http {

using TlsContext = boost::asio::ssl::context;

// A server context for the pair: TLS 1.2 and 1.3 only, forward-secret AEAD
// ciphers for TLS 1.2 (TLS 1.3's own suites as OpenSSL orders them), in the
// server's order of preference, no renegotiation and no compression, ALPN
// answering "http/1.1" when the client offers it, and session resumption by
// tickets and by a server-side cache. The error names the file at fault and
// OpenSSL's reason.
absl::StatusOr<std::shared_ptr<TlsContext>> MakeTlsContext(
    const std::string& cert_path, const std::string& key_path);

class TlsCredentials {
 public:
  // Loads the pair; the error is the start-up line.
  static absl::StatusOr<std::unique_ptr<TlsCredentials>> Load(
      std::string cert_path, std::string key_path);

  // The context new connections use.
  std::shared_ptr<TlsContext> Current() const ABSL_LOCKS_EXCLUDED(mu_);

  // Reads the pair again. When it is sound, new connections use it from now
  // on; when it is not, the pair in use stays and the error says why.
  absl::Status Reload() ABSL_LOCKS_EXCLUDED(mu_);

  // Whether either file differs (device, inode, size or modification time)
  // from what the last load, sound or not, read.
  bool Changed() const ABSL_LOCKS_EXCLUDED(mu_);

  // Looks at the files every interval until stop fires and reloads them when
  // they changed, logging one line either way (see ReloadLine).
  void Watch(std::stop_token stop, std::chrono::nanoseconds interval);

  // Reload, with its one log line: "[tls] certificado recargado: PATH" or
  // "[tls] certificado rechazado, se mantiene el anterior: REASON". True
  // when the new pair is in use.
  bool ReloadAndLog();

  const std::string& cert_path() const { return cert_path_; }

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> Identify(const std::string& path);

  TlsCredentials(std::string cert_path, std::string key_path);

  const std::string cert_path_;
  const std::string key_path_;
  mutable absl::Mutex mu_;
  std::shared_ptr<TlsContext> current_ ABSL_GUARDED_BY(mu_);
  std::optional<FileId> cert_id_ ABSL_GUARDED_BY(mu_);
  std::optional<FileId> key_id_ ABSL_GUARDED_BY(mu_);
};

}  // namespace stormtap::http
