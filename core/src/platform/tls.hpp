// TLS 1.3 / 1.2 client over a connected TCP stream, with the library's default suites and
// groups and no client certificate. With `verify` the broker's chain is checked against the
// roots compiled into the program (never the system's store) and the server name (DNS name,
// or IP address for a literal host). Without it any chain is accepted, while the handshake
// signatures are still checked.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tcp_socket.hpp"

namespace tovmira {

struct TlsOptions {
  std::string server_name;  // the host as configured
  bool verify = true;
  std::chrono::milliseconds handshake_timeout{10000};
  // Tests only: PEM roots trusted in addition to the built-in ones. Nothing in the program
  // sets it.
  std::string test_extra_roots_pem;
};

// Performs the handshake; the TLS library's error text on failure (also on time-out).
std::expected<std::unique_ptr<ByteStream>, std::string> tls_connect(TcpStream tcp, const TlsOptions& opt);

// The built-in roots as PEM text (generated at build time) and how many there are.
std::string_view BUILTIN_ROOTS_PEM_text();
std::size_t builtin_root_count();

}  // namespace tovmira
