// The TLS client against a TLS broker that someone else started: on Windows builds this is how
// SChannel meets a real mosquitto (the Linux test MqttMosquittoTls.WindowsClientUnderWine
// starts them and runs this binary under Wine). Skipped unless TOVMIRA_TEST_TLS_BROKER
// holds "good_port,other_port,expired_port" and TOVMIRA_TEST_TLS_CA the test CA's PEM text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/mqtt_harness.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using namespace tovmira::testing;

struct External {
  uint16_t good = 0, other = 0, expired = 0;
  std::string ca;
};

std::optional<External> external() {
  const char* ports = std::getenv("TOVMIRA_TEST_TLS_BROKER");
  const char* ca = std::getenv("TOVMIRA_TEST_TLS_CA");
  if (!ports || !ca) return std::nullopt;
  auto parts = split(ports, ',');
  if (parts.size() != 3) return std::nullopt;
  External e;
  e.good = static_cast<uint16_t>(std::atoi(std::string(parts[0]).c_str()));
  e.other = static_cast<uint16_t>(std::atoi(std::string(parts[1]).c_str()));
  e.expired = static_cast<uint16_t>(std::atoi(std::string(parts[2]).c_str()));
  e.ca = ca;
  return e;
}

MqttConfig tls_cfg(uint16_t port, std::string host, bool verify) {
  MqttConfig c;
  c.host = std::move(host);
  c.port = port;
  c.client_id = "ext";
  c.will_topic = "net/k/p/ext";
  c.tls = true;
  c.verify = verify;
  return c;
}

std::string first_failure(ClientRunner& c) {
  for (auto& ev : c.held)
    if (auto* d = std::get_if<MqttDisconnected>(&ev)) return d->text;
  return "";
}

TEST(MqttTlsBroker, VerifierCases) {
  auto e = external();
  if (!e) GTEST_SKIP() << "no external TLS broker given";
  auto with_ca = fast_hooks();
  with_ca.test_extra_roots_pem = e->ca;
  Bytes hello{'h', 'i'};
  {
    SCOPED_TRACE("checking off, expired certificate");
    ClientRunner c(tls_cfg(e->expired, "127.0.0.1", false), fast_hooks(), {MqttSubscribe{"t/+"}});
    ASSERT_TRUE(c.wait_connected()) << first_failure(c);
    std::this_thread::sleep_for(100ms);
    c.cmds.send(MqttPublish{"t/1", hello, false});
    auto m = c.wait_message("t/1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, hello);
  }
  {
    SCOPED_TRACE("built-in roots only");
    ClientRunner c(tls_cfg(e->good, "localhost", true));
    EXPECT_EQ(c.wait_disconnected(),
              std::string("certificate verify failed: self-signed certificate in certificate chain"));
  }
  for (auto* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ClientRunner c(tls_cfg(e->good, host, true), with_ca);
    EXPECT_TRUE(c.wait_connected()) << first_failure(c);
  }
  struct Case {
    uint16_t port;
    const char* host;
    std::string text;  // as text, so a failure prints it (gtest shows a char pointer as an address)
  } bad[] = {{e->other, "localhost", "certificate verify failed: hostname mismatch"},
             {e->other, "127.0.0.1", "certificate verify failed: IP address mismatch"},
             {e->expired, "localhost", "certificate verify failed: certificate has expired"}};
  for (const auto& k : bad) {
    ClientRunner c(tls_cfg(k.port, k.host, true), with_ca);
    EXPECT_EQ(c.wait_disconnected(), k.text) << k.port << " " << k.host;
  }
}

// TOVMIRA_TEST_TLS12_PORT: an `openssl s_server -tls1_2 -www` with the good certificate.
TEST(MqttTlsBroker, Tls12Server) {
  auto e = external();
  const char* port = std::getenv("TOVMIRA_TEST_TLS12_PORT");
  if (!e || !port) GTEST_SKIP() << "no external TLS 1.2 server given";
  auto p = static_cast<uint16_t>(std::atoi(port));
  for (bool verify : {true, false}) {
    std::string page = tls_status_page(p, "localhost", verify, verify ? e->ca : "");
    EXPECT_NE(page.find("TLSv1.2"), std::string::npos) << verify << ": " << page.substr(0, 200);
  }
}

}  // namespace
}  // namespace tovmira
