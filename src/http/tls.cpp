/*
 * Builds OpenSSL server contexts for the listener and keeps the current one behind a mutex.
 * MakeTlsContext applies the protocol settings, then loads and cross-checks the certificate chain
 * and key. TlsCredentials::Load and Reload call it and, on success, swap the shared context in, so
 * connections already holding the old pointer keep using it. Changed compares each file's stat
 * identity with what the last load saw, and Watch polls it on an interval, calling ReloadAndLog
 * when it differs.
 */
#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/log.h"
#include "base/mutex_lock.h"
#include "base/wait.h"

namespace stormtap::http {
namespace {

// Forward-secret AEAD suites for TLS 1.2, the strongest first.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups in order of preference, used for ECDHE under TLS 1.2 and for TLS 1.3.
constexpr char kGroups[] = "X25519:P-256:P-384";

// Sessions the server-side cache remembers, for clients without tickets.
constexpr long kSessionCacheSize = 20000;

// OpenSSL's reason for the last failure on this thread, and the queue
// emptied.
std::string OpenSslReason() {
  // Drains the whole queue so a later call does not report this failure again; only the first
  // entry's reason is kept, falling back to its numeric code when OpenSSL has no text for it. With
  // an empty queue a fixed fallback text is returned.
  std::string reason;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (!reason.empty()) continue;  // the first is the one that counts
    const char* r = ERR_reason_error_string(e);
    reason = r != nullptr ? r : absl::StrCat("error ", e);
  }
  return reason.empty() ? "error desconocido" : reason;
}

// Chooses "http/1.1" among the protocols the client offers; with none of
// them the handshake goes on without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
               const unsigned char* in, unsigned int inlen, void*) {
  // In ALPN wire form, a length byte before the name; static so that the pointer handed back into
  // it stays valid after the callback returns.
  static constexpr unsigned char kHttp11[] = {8,   'h', 't', 't', 'p',
                                              '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order decides; a client offering only other
  // protocols gets NOACK instead of a failed handshake.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

absl::StatusOr<std::shared_ptr<TlsContext>> MakeTlsContext(
    const std::string& cert_path, const std::string& key_path) {
  // Clears errors left by earlier calls on this thread, so OpenSslReason names only this call's
  // failure.
  ERR_clear_error();
  auto ctx = std::make_shared<TlsContext>(TlsContext::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(c, kGroups) != 1) {
    return absl::InternalError(absl::StrCat(
        "TLS: no se pudo preparar el contexto: ", OpenSslReason()));
  }
  // Lets OpenSSL choose the Diffie-Hellman parameters itself, which the DHE suites in the list
  // need.
  SSL_CTX_set_dh_auto(c, 1);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kSessionCacheSize);
  // sizeof counts the terminating NUL, hence the minus one; cached sessions are resumed only under
  // the same context string.
  static constexpr unsigned char kSessionContext[] = "stormtap";
  SSL_CTX_set_session_id_context(c, kSessionContext,
                                 sizeof kSessionContext - 1);

  // A failed load returns before the context is shared, so on Reload the half-built context is
  // dropped and the one in use stays.
  if (SSL_CTX_use_certificate_chain_file(c, cert_path.c_str()) != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("no se puede cargar el certificado ", cert_path,
                     " (-tls-cert): ", OpenSslReason()));
  }
  if (SSL_CTX_use_PrivateKey_file(c, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("no se puede cargar la clave ", key_path,
                     " (-tls-key): ", OpenSslReason()));
  }
  // Runs after both loads, since it compares the key with the certificate just loaded.
  if (SSL_CTX_check_private_key(c) != 1) {
    return absl::InvalidArgumentError(
        absl::StrCat("la clave ", key_path, " no corresponde al certificado ",
                     cert_path, ": ", OpenSslReason()));
  }
  return ctx;
}

TlsCredentials::TlsCredentials(std::string cert_path, std::string key_path)
    : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)) {}

absl::StatusOr<std::unique_ptr<TlsCredentials>> TlsCredentials::Load(
    std::string cert_path, std::string key_path) {
  // The constructor is private, so credentials exist only through Load, which returns them only
  // after a sound first Reload; Current therefore never yields an empty pointer.
  std::unique_ptr<TlsCredentials> creds(
      new TlsCredentials(std::move(cert_path), std::move(key_path)));
  if (absl::Status st = creds->Reload(); !st.ok()) return st;
  return creds;
}

std::optional<TlsCredentials::FileId> TlsCredentials::Identify(
    const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The time is folded into nanoseconds: 5 s and 20 ns give 5000000020. A missing file gives
  // nullopt, which differs from any present file, so deletion and recreation both count as a
  // change.
  return FileId{st.st_dev, st.st_ino, st.st_size,
                int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<TlsContext> TlsCredentials::Current() const {
  MutexLock lock(&mu_);
  return current_;
}

absl::Status TlsCredentials::Reload() {
  // The identities are taken before the files are read: a change made while
  // reading shows at the next look.
  const std::optional<FileId> cert_id = Identify(cert_path_);
  const std::optional<FileId> key_id = Identify(key_path_);
  absl::StatusOr<std::shared_ptr<TlsContext>> made =
      MakeTlsContext(cert_path_, key_path_);
  // Declared before the lock, so it is destroyed after the lock is released, and tearing down the
  // old context never holds up Current.
  std::shared_ptr<TlsContext> old;  // released outside the lock
  MutexLock lock(&mu_);
  // Identities are recorded even when the load fails, so Watch does not retry a bad pair until its
  // files change again.
  cert_id_ = cert_id;
  key_id_ = key_id;
  if (!made.ok()) return made.status();
  old = std::exchange(current_, *std::move(made));
  return absl::OkStatus();
}

bool TlsCredentials::Changed() const {
  // The files are stat'ed before locking, so file system calls never hold the mutex.
  const std::optional<FileId> cert_id = Identify(cert_path_);
  const std::optional<FileId> key_id = Identify(key_path_);
  MutexLock lock(&mu_);
  return cert_id != cert_id_ || key_id != key_id_;
}

bool TlsCredentials::ReloadAndLog() {
  if (absl::Status st = Reload(); !st.ok()) {
    Log("[tls] certificado rechazado, se mantiene el anterior: %s",
        st.message());
    return false;
  }
  Log("[tls] certificado recargado: %s", cert_path_);
  return true;
}

void TlsCredentials::Watch(std::stop_token stop,
                           std::chrono::nanoseconds interval) {
  // Runs until WaitFor returns false; a failed reload is only logged, and the context in use
  // stays.
  while (WaitFor(stop, interval)) {
    if (Changed()) ReloadAndLog();
  }
}

}  // namespace stormtap::http
