/*
 * Builds the server's TLS context and builds it again when the certificate or key file changes.
 * build turns config_ into a new boost::asio ssl::context, failing with the first reason OpenSSL
 * queued. It sets the protocol range, certificate chain, key, ciphers, groups and
 * client-certificate policy. Create stamps both files and builds once. Current, under mu_, stats
 * them on every call and builds only when the stamps differ from both loaded_ and failed_. Callers
 * still holding an earlier context keep it alive through its shared_ptr.
 */
#include "web/tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logger/log.h"

namespace web {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, its queue emptied.
std::string OpenSslError() {
  std::string out;
  // Every entry is taken off the queue, not only the kept first one, so no stale reason is left
  // for a later failure to report.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (out.empty()) out = buf;  // the first is the cause
  }
  return out.empty() ? "unknown error" : out;
}

// Accepts any certificate the client sends: the policies that ask for one
// without verifying it.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

utils::Result<std::shared_ptr<ssl::context>> TlsContext::build() const {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  const TlsConfig& c = config_;
  auto fail = [](std::string what) { return utils::Fail(what + ": " + OpenSslError()); };
  // Starting from an empty error queue makes OpenSslError report only what this build caused.
  ERR_clear_error();
  SSL_CTX_set_options(h, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(h, c.minVersion) != 1) return fail("tls: min_version");
  if (c.maxVersion != 0 && SSL_CTX_set_max_proto_version(h, c.maxVersion) != 1)
    return fail("tls: max_version");
  if (SSL_CTX_use_certificate_chain_file(h, c.certFile.c_str()) != 1)
    return fail(fmt::format("tls: cannot load cert_file {}", c.certFile));
  if (SSL_CTX_use_PrivateKey_file(h, c.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The last queued reason tells a key that does not fit the certificate from one that cannot be
    // read at all.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
      return fail(fmt::format("tls: key_file {} does not match cert_file {}", c.keyFile,
                              c.certFile));
    return fail(fmt::format("tls: cannot load key_file {}", c.keyFile));
  }
  if (SSL_CTX_check_private_key(h) != 1)
    return fail("tls: key_file does not match cert_file");
  if (!c.cipherSuites.empty() && SSL_CTX_set_cipher_list(h, c.cipherSuites.c_str()) != 1)
    return fail("tls: cipher_suites");
  if (!c.curves.empty() && SSL_CTX_set1_groups_list(h, c.curves.c_str()) != 1)
    return fail("tls: curve_preferences");
  static const unsigned char kSessionContext[] = "velkor";
  // A session id context lets OpenSSL resume cached sessions while peer verification is on;
  // without one such resumptions fail.
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
  switch (c.clientAuth) {
    case ClientAuth::NoClientCert:
      SSL_CTX_set_verify(h, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::RequestClientCert:
      SSL_CTX_set_verify(h, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::RequireAnyClientCert:
      SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::VerifyClientCertIfGiven:
    case ClientAuth::RequireAndVerifyClientCert: {
      if (SSL_CTX_load_verify_locations(h, c.clientCaFile.c_str(), nullptr) != 1)
        return fail(fmt::format("tls: cannot load client_ca_file {}", c.clientCaFile));
      // These CA names are sent in the certificate request so a client can pick a matching
      // certificate; SSL_CTX_set_client_CA_list takes ownership of the list.
      STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(c.clientCaFile.c_str());
      if (names == nullptr)
        return fail(fmt::format("tls: no certificate in client_ca_file {}", c.clientCaFile));
      SSL_CTX_set_client_CA_list(h, names);
      int mode = SSL_VERIFY_PEER;
      if (c.clientAuth == ClientAuth::RequireAndVerifyClientCert)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      SSL_CTX_set_verify(h, mode, nullptr);
      break;
    }
  }
  return ctx;
}

// A file that cannot be stat'ed gets a default stamp, so a missing file reads as unchanged from
// one call to the next until it can be stat'ed again.
std::pair<FileStamp, FileStamp> TlsContext::stamps() const {
  auto of = [](const std::string& path) {
    struct stat st {};
    FileStamp s;
    if (::stat(path.c_str(), &st) == 0) s = FileStamp{st.st_mtim, st.st_size, st.st_ino};
    return s;
  };
  return {of(config_.certFile), of(config_.keyFile)};
}

utils::Result<std::shared_ptr<TlsContext>> TlsContext::Create(TlsConfig config) {
  std::shared_ptr<TlsContext> t(new TlsContext(std::move(config)));
  // Stamps are taken before the build, so a file rewritten during it differs at the next Current
  // and is loaded then.
  t->loaded_ = t->stamps();
  auto ctx = t->build();
  if (!ctx) return std::unexpected(ctx.error());
  t->current_ = std::move(*ctx);
  return t;
}

std::shared_ptr<ssl::context> TlsContext::Current() {
  std::lock_guard lock(mu_);
  auto now = stamps();
  // Equal to failed_ means this exact pair of files already failed, so the old context is returned
  // without another build or another log line.
  if (now == loaded_ || now == failed_) return current_;
  // A renewal may be caught half-written (the certificate new, the key not
  // yet): it is tried again once the files change again, and said once for
  // each change, however many connections come in between.
  auto ctx = build();
  if (!ctx) {
    failed_ = now;
    logger::Log().Errorf("Failed to reload the TLS certificate, the previous one stays: {}",
                         ctx.error().What());
    return current_;
  }
  loaded_ = now;
  current_ = std::move(*ctx);
  logger::Log().Infof("Reloaded the TLS certificate from {}", config_.certFile);
  return current_;
}

}  // namespace web
