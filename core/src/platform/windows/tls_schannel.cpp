// TLS client on SChannel with manual validation: the library never consults the system's
// certificate store; with checking on, the chain is built by a chain engine whose only roots
// are the compiled-in ones, then the SSL policy checks it and the server name.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // exposes SCH_CREDENTIALS, needed for TLS 1.3
#include <winsock2.h>
#include <windows.h>
#include <winternl.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
#include <sspi.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "foundations/text.hpp"
#include "platform/tls.hpp"
#include "platform/windows/win_text.hpp"

#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000  // wininet.h
#endif

namespace tovmira {

namespace {

std::string hex32(unsigned long v) {
  static const char* digits = "0123456789abcdef";
  std::string out = "0x";
  for (int i = 7; i >= 0; --i) out.push_back(digits[(v >> (4 * i)) & 0xF]);
  return out;
}

std::string win_text(unsigned long code) {
  std::string out = system_message_text(code, 0);
  return out.empty() ? strf("error {}", hex32(code)) : strf("{} ({})", out, hex32(code));
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The verdicts in the words the OpenSSL build uses, so both read the same.
std::string chain_error_text(unsigned long code) {
  switch (code) {
    case 0x800B0109: return "self-signed certificate in certificate chain";  // CERT_E_UNTRUSTEDROOT
    case 0x800B010A: return "unable to get local issuer certificate";        // CERT_E_CHAINING
    case 0x800B010F: return "hostname mismatch";                             // CERT_E_CN_NO_MATCH
    case 0x800B0101: return "certificate has expired";                       // CERT_E_EXPIRED
    case 0x800B0110: return "unsupported certificate purpose";               // CERT_E_WRONG_USAGE
    case 0x80096004: return "certificate signature failure";                 // TRUST_E_CERT_SIGNATURE
    default: return win_text(code);
  }
}

// Adds every certificate of a PEM text to `store`; the count added.
int add_pem(HCERTSTORE store, std::string_view pem) {
  static constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view END = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  while ((at = pem.find(BEGIN, at)) != std::string_view::npos) {
    std::size_t body = at + BEGIN.size();
    std::size_t end = pem.find(END, body);
    if (end == std::string_view::npos) break;
    std::string_view b64 = pem.substr(body, end - body);
    at = end + END.size();
    DWORD len = 0;
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, nullptr, &len,
                              nullptr, nullptr) || len == 0)
      continue;
    std::vector<BYTE> der(len);
    if (!CryptStringToBinaryA(b64.data(), static_cast<DWORD>(b64.size()), CRYPT_STRING_BASE64, der.data(), &len,
                              nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), len, CERT_STORE_ADD_USE_EXISTING,
                                         nullptr))
      ++added;
  }
  return added;
}

bool san_has_ip(PCCERT_CONTEXT cert, const NetAddress& ip) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return false;
  bool found = false;
  std::size_t want = ip.v6 ? 16 : 4;
  for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
    if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == want &&
        std::memcmp(e.IPAddress.pbData, ip.addr.data(), want) == 0)
      found = true;
  }
  LocalFree(info);
  return found;
}

// Checks the server's chain against the built-in roots (plus test roots) and the name.
std::expected<void, std::string> verify_chain(PCCERT_CONTEXT cert, const TlsOptions& opt) {
  HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!roots) return std::unexpected(win_text(GetLastError()));
  add_pem(roots, BUILTIN_ROOTS_PEM_text());
  if (!opt.test_extra_roots_pem.empty()) add_pem(roots, opt.test_extra_roots_pem);
  CERT_CHAIN_ENGINE_CONFIG ecfg{};
  // The Windows 7 layout (up to hExclusiveTrustedPeople) is what every system since, and Wine,
  // accepts; the trailing dwExclusiveFlags is not needed.
  ecfg.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  ecfg.hExclusiveRoot = roots;
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&ecfg, &engine)) {
    DWORD e = GetLastError();
    CertCloseStore(roots, 0);
    return std::unexpected(strf("certificate verify failed: chain engine: {}", win_text(e)));
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::expected<void, std::string> result;
  if (!CertGetCertificateChain(engine, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
    result = std::unexpected(strf("certificate verify failed: chain: {}", win_text(GetLastError())));
  } else {
    NetAddress ip;
    bool is_ip = parse_ip_literal(opt.server_name, ip);
    std::wstring name = widen(opt.server_name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = is_ip ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0;
    ssl.pwszServerName = is_ip ? nullptr : name.data();
    CERT_CHAIN_POLICY_PARA pp{};
    pp.cbSize = sizeof pp;
    pp.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS st{};
    st.cbSize = sizeof st;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &st))
      result = std::unexpected(strf("certificate verify failed: policy: {}", win_text(GetLastError())));
    else if (st.dwError != 0)
      result = std::unexpected(strf("certificate verify failed: {}", chain_error_text(st.dwError)));
    else if (is_ip && !san_has_ip(cert, ip))
      result = std::unexpected(std::string("certificate verify failed: IP address mismatch"));
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateChainEngine(engine);
  CertCloseStore(roots, 0);
  return result;
}

std::expected<CredHandle, std::string> acquire_credentials() {
  CredHandle cred;
  TimeStamp expiry;
  DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  // TLS 1.3 needs the newer credential record; systems without it take the older one.
  TLS_PARAMETERS tp{};
  tp.grbitDisabledProtocols = static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
  SCH_CREDENTIALS sc{};
  sc.dwVersion = SCH_CREDENTIALS_VERSION;
  sc.dwFlags = flags;
  sc.cTlsParameters = 1;
  sc.pTlsParameters = &tp;
  SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                nullptr, &sc, nullptr, nullptr, &cred, &expiry);
  if (s == SEC_E_OK) return cred;
  SCHANNEL_CRED old{};
  old.dwVersion = SCHANNEL_CRED_VERSION;
  old.dwFlags = flags;
  old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &old,
                                nullptr, nullptr, &cred, &expiry);
  if (s != SEC_E_OK) return std::unexpected(win_text(static_cast<unsigned long>(s)));
  return cred;
}

constexpr DWORD ISC_FLAGS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr std::size_t MAX_ENCRYPTED = 16384 + 2048 + 64;

class SchannelStream final : public ByteStream {
 public:
  SchannelStream(TcpStream tcp, CredHandle cred) : tcp_(std::move(tcp)), cred_(cred) {}
  ~SchannelStream() override {
    if (have_ctx_) {
      shutdown_notify();
      DeleteSecurityContext(&ctx_);
    }
    FreeCredentialsHandle(&cred_);
  }

  std::expected<void, std::string> handshake(const TlsOptions& opt) {
    NetAddress ip;
    std::wstring target = parse_ip_literal(opt.server_name, ip) ? std::wstring() : widen(opt.server_name);
    target_ = target;
    auto deadline = std::chrono::steady_clock::now() + opt.handshake_timeout;
    DWORD attrs = 0;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    SECURITY_STATUS s = InitializeSecurityContextW(&cred_, nullptr, target_.empty() ? nullptr : target_.data(),
                                                   ISC_FLAGS, 0, 0, nullptr, 0, &ctx_, &out_desc, &attrs, nullptr);
    if (s != SEC_I_CONTINUE_NEEDED) return std::unexpected(win_text(static_cast<unsigned long>(s)));
    have_ctx_ = true;
    if (auto r = send_token(out); !r) return r;
    for (;;) {
      if (enc_.empty() || s == SEC_E_INCOMPLETE_MESSAGE) {
        auto r = fill(deadline);
        if (!r) return std::unexpected(r.error() == "timeout" ? std::string("TLS handshake timed out") : r.error());
        if (!*r) return std::unexpected(std::string("TLS handshake failed: connection closed"));
      }
      SecBuffer in[2] = {{static_cast<unsigned long>(enc_.size()), SECBUFFER_TOKEN, enc_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      out = {0, SECBUFFER_TOKEN, nullptr};
      s = InitializeSecurityContextW(&cred_, &ctx_, target_.empty() ? nullptr : target_.data(), ISC_FLAGS, 0, 0,
                                     &in_desc, 0, nullptr, &out_desc, &attrs, nullptr);
      if (s == SEC_E_INCOMPLETE_MESSAGE) continue;
      if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (auto r = send_token(out); !r) return r;
        keep_extra(in[1]);
        if (s == SEC_E_OK) break;
        continue;
      }
      if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
      return std::unexpected(win_text(static_cast<unsigned long>(s)));
    }
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK)
      return std::unexpected(std::string("TLS handshake failed: no stream sizes"));
    if (opt.verify) {
      PCCERT_CONTEXT cert = nullptr;
      SECURITY_STATUS q = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
      if (q != SEC_E_OK || !cert) return std::unexpected(std::string("certificate verify failed: no server certificate"));
      auto v = verify_chain(cert, opt);
      CertFreeCertificateContext(cert);
      if (!v) return v;
    }
    return {};
  }

  std::expected<ReadResult, std::string> read_some(std::span<uint8_t> buf,
                                                   std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!plain_.empty()) {
        std::size_t n = std::min(buf.size(), plain_.size());
        std::memcpy(buf.data(), plain_.data(), n);
        plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(n));
        return ReadResult{ReadStatus::data, n};
      }
      if (closed_) return ReadResult{ReadStatus::closed, 0};
      if (!enc_.empty()) {
        auto d = decrypt();
        if (!d) return std::unexpected(d.error());
        if (*d) continue;  // progress: plaintext, a close, or a post-handshake message
      }
      auto r = fill(deadline);
      if (!r) {
        if (r.error() == "timeout") return ReadResult{ReadStatus::timeout, 0};
        return std::unexpected(r.error());
      }
      if (!*r) return ReadResult{ReadStatus::closed, 0};
    }
  }

  std::expected<void, std::string> write_all(std::span<const uint8_t> data,
                                             std::chrono::milliseconds timeout) override {
    while (!data.empty()) {
      std::size_t n = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::vector<uint8_t> rec(sizes_.cbHeader + n + sizes_.cbTrailer);
      std::memcpy(rec.data() + sizes_.cbHeader, data.data(), n);
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                        {static_cast<unsigned long>(n), SECBUFFER_DATA, rec.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes_.cbHeader + n},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS s = EncryptMessage(&ctx_, 0, &desc, 0);
      if (s != SEC_E_OK) return std::unexpected(win_text(static_cast<unsigned long>(s)));
      std::size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
      if (auto r = tcp_.write_all(std::span(rec).first(total), timeout); !r) return r;
      data = data.subspan(n);
    }
    return {};
  }

 private:
  // Reads more ciphertext; false on an orderly close, "timeout" when the time runs out.
  std::expected<bool, std::string> fill(std::chrono::steady_clock::time_point deadline) {
    if (enc_.size() >= 2 * MAX_ENCRYPTED) return std::unexpected(std::string("TLS record too large"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds{0};
    uint8_t buf[8192];
    auto r = tcp_.read_some(buf, left);
    if (!r) return std::unexpected(r.error());
    if (r->status == ReadStatus::closed) return false;
    if (r->status == ReadStatus::timeout) return std::unexpected(std::string("timeout"));
    enc_.insert(enc_.end(), buf, buf + r->n);
    return true;
  }

  // True when it made progress; false when a whole record is not yet there.
  std::expected<bool, std::string> decrypt() {
    SecBuffer b[4] = {{static_cast<unsigned long>(enc_.size()), SECBUFFER_DATA, enc_.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS s = DecryptMessage(&ctx_, &desc, 0, nullptr);
    if (s == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (s == SEC_I_CONTEXT_EXPIRED) {
      closed_ = true;
      enc_.clear();
      return true;
    }
    if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) return std::unexpected(win_text(static_cast<unsigned long>(s)));
    std::vector<uint8_t> extra;
    for (auto& x : b) {
      if (x.BufferType == SECBUFFER_DATA && x.pvBuffer)
        plain_.insert(plain_.end(), static_cast<uint8_t*>(x.pvBuffer), static_cast<uint8_t*>(x.pvBuffer) + x.cbBuffer);
      if (x.BufferType == SECBUFFER_EXTRA && x.pvBuffer)
        extra.assign(static_cast<uint8_t*>(x.pvBuffer), static_cast<uint8_t*>(x.pvBuffer) + x.cbBuffer);
    }
    enc_ = std::move(extra);
    if (s == SEC_I_RENEGOTIATE) {
      // TLS 1.3 post-handshake messages (session tickets, key updates) go back to the context.
      SecBuffer in[2] = {{static_cast<unsigned long>(enc_.size()), SECBUFFER_TOKEN, enc_.empty() ? nullptr : enc_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
      DWORD attrs = 0;
      SECURITY_STATUS r = InitializeSecurityContextW(&cred_, &ctx_, target_.empty() ? nullptr : target_.data(),
                                                     ISC_FLAGS, 0, 0, &in_desc, 0, nullptr, &out_desc, &attrs, nullptr);
      if (auto t = send_token(out); !t) return std::unexpected(t.error());
      if (r != SEC_E_OK && r != SEC_I_CONTINUE_NEEDED) return std::unexpected(win_text(static_cast<unsigned long>(r)));
      if (in[1].BufferType == SECBUFFER_EXTRA) keep_extra(in[1]);
      else enc_.clear();
    }
    return true;
  }

  std::expected<void, std::string> send_token(SecBuffer& out) {
    std::expected<void, std::string> r;
    if (out.pvBuffer && out.cbBuffer)
      r = tcp_.write_all(std::span(static_cast<const uint8_t*>(out.pvBuffer), out.cbBuffer), std::chrono::seconds(10));
    if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
    out.pvBuffer = nullptr;
    return r;
  }

  void keep_extra(const SecBuffer& in1) {
    if (in1.BufferType == SECBUFFER_EXTRA && in1.cbBuffer > 0 && in1.cbBuffer <= enc_.size())
      enc_.erase(enc_.begin(), enc_.end() - in1.cbBuffer);
    else
      enc_.clear();
  }

  void shutdown_notify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
    if (ApplyControlToken(&ctx_, &d) != SEC_E_OK) return;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
    DWORD attrs = 0;
    InitializeSecurityContextW(&cred_, &ctx_, target_.empty() ? nullptr : target_.data(), ISC_FLAGS, 0, 0, nullptr, 0,
                               nullptr, &out_desc, &attrs, nullptr);
    if (out.pvBuffer && out.cbBuffer)
      (void)tcp_.write_all(std::span(static_cast<const uint8_t*>(out.pvBuffer), out.cbBuffer),
                           std::chrono::milliseconds(200));
    if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
  }

  TcpStream tcp_;
  CredHandle cred_;
  CtxtHandle ctx_{};
  bool have_ctx_ = false;
  bool closed_ = false;
  std::wstring target_;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<uint8_t> enc_;    // ciphertext not yet decrypted
  std::vector<uint8_t> plain_;  // plaintext not yet handed out
};

}  // namespace

std::expected<std::unique_ptr<ByteStream>, std::string> tls_connect(TcpStream tcp, const TlsOptions& opt) {
  if (opt.server_name.empty()) return std::unexpected(std::string("invalid server name"));
  auto cred = acquire_credentials();
  if (!cred) return std::unexpected(cred.error());
  auto s = std::make_unique<SchannelStream>(std::move(tcp), *cred);
  if (auto h = s->handshake(opt); !h) return std::unexpected(h.error());
  return std::unique_ptr<ByteStream>(std::move(s));
}

}  // namespace tovmira
