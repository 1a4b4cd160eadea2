// TLS client on OpenSSL 3 over a non-blocking socket. The trust store is built from the
// compiled-in roots only; the library's default verify paths are never loaded.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundations/text.hpp"
#include "platform/tls.hpp"

namespace tovmira {

namespace {

struct SslCtxFree { void operator()(SSL_CTX* c) const { SSL_CTX_free(c); } };
struct SslFree { void operator()(SSL* s) const { SSL_free(s); } };

std::string openssl_error(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += r ? r : strf("error {}", e);
  }
  return out.empty() ? std::string(fallback) : out;
}

bool add_pem_roots(X509_STORE* store, std::string_view pem) {
  if (pem.empty()) return true;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  bool any = false;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);  // a duplicate is harmless
    X509_free(x);
    any = true;
  }
  ERR_clear_error();  // the end of the text shows up as a PEM error
  BIO_free(bio);
  return any;
}

// Accepts any chain; the handshake's own signature checks still run inside the library.
int tolerant_verify_server_cert(X509_STORE_CTX*, void*) { return 1; }

class OpenSslStream final : public ByteStream {
 public:
  OpenSslStream(TcpStream tcp, std::unique_ptr<SSL_CTX, SslCtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}
  ~OpenSslStream() override {
    // Best effort close_notify; the socket is non-blocking so this never waits.
    if (ssl_) SSL_shutdown(ssl_.get());
  }

  std::expected<ReadResult, std::string> read_some(std::span<uint8_t> buf,
                                                   std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
      if (n > 0) return ReadResult{ReadStatus::data, static_cast<std::size_t>(n)};
      int e = SSL_get_error(ssl_.get(), n);
      if (e == SSL_ERROR_ZERO_RETURN) return ReadResult{ReadStatus::closed, 0};
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return ReadResult{ReadStatus::closed, 0};
      if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return ReadResult{ReadStatus::closed, 0};
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::unexpected(std::string(std::strerror(errno)));
        return std::unexpected(openssl_error("TLS read failed"));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadResult{ReadStatus::timeout, 0};
      auto w = e == SSL_ERROR_WANT_READ ? tcp_.wait_readable(left) : tcp_.wait_writable(left);
      if (!w) return std::unexpected(w.error());
      if (!*w) return ReadResult{ReadStatus::timeout, 0};
    }
  }

  std::expected<void, std::string> write_all(std::span<const uint8_t> data,
                                             std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      ERR_clear_error();
      int n = SSL_write(ssl_.get(), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      int e = SSL_get_error(ssl_.get(), n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          return std::unexpected(std::string(errno ? std::strerror(errno) : "broker closed the connection"));
        return std::unexpected(openssl_error("TLS write failed"));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("send timed out"));
      auto w = e == SSL_ERROR_WANT_READ ? tcp_.wait_readable(left) : tcp_.wait_writable(left);
      if (!w) return std::unexpected(w.error());
    }
    return {};
  }

 private:
  TcpStream tcp_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace

std::expected<std::unique_ptr<ByteStream>, std::string> tls_connect(TcpStream tcp, const TlsOptions& opt) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::unexpected(openssl_error("cannot create the TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (opt.verify) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (!add_pem_roots(store, BUILTIN_ROOTS_PEM_text()))
      return std::unexpected(std::string("no built-in root certificates"));
    if (!opt.test_extra_roots_pem.empty()) add_pem_roots(store, opt.test_extra_roots_pem);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), tolerant_verify_server_cert, nullptr);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return std::unexpected(openssl_error("cannot create the TLS session"));
  NetAddress literal;
  bool is_ip = parse_ip_literal(opt.server_name, literal);
  if (!is_ip) {
    if (opt.server_name.empty() || !SSL_set_tlsext_host_name(ssl.get(), opt.server_name.c_str()))
      return std::unexpected(openssl_error("invalid server name"));
  }
  if (opt.verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, opt.server_name.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, opt.server_name.c_str(), opt.server_name.size());
    if (!ok) return std::unexpected(openssl_error("invalid server name"));
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  if (!SSL_set_fd(ssl.get(), static_cast<int>(tcp.native())))
    return std::unexpected(openssl_error("cannot attach the TLS session"));
  auto deadline = std::chrono::steady_clock::now() + opt.handshake_timeout;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("TLS handshake timed out"));
      auto w = e == SSL_ERROR_WANT_READ ? tcp.wait_readable(left) : tcp.wait_writable(left);
      if (!w) return std::unexpected(w.error());
      continue;
    }
    long vr = SSL_get_verify_result(ssl.get());
    std::string text = openssl_error("TLS handshake failed");
    if (opt.verify && vr != X509_V_OK) text = strf("{}: {}", text, X509_verify_cert_error_string(vr));
    else if (e == SSL_ERROR_SYSCALL && text == "TLS handshake failed") text = "TLS handshake failed: connection closed";
    return std::unexpected(text);
  }
  return std::unique_ptr<ByteStream>(new OpenSslStream(std::move(tcp), std::move(ctx), std::move(ssl)));
}

}  // namespace tovmira
