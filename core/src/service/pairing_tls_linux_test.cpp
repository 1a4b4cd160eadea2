// Pairing over TLS against a real mosquitto with a test CA: the certificate is always checked.
#include <gtest/gtest.h>

#include "engine/mqtt_client_testing.hpp"
#include "fakes/mosquitto_fixture.hpp"
#include "fakes/mqtt_harness.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/invite.hpp"
#include "foundations/text.hpp"
#include "service/pairing.hpp"

namespace tovmira {
namespace {

using namespace tovmira::testing;

MqttRunner runner_trusting(std::string ca_pem) {
  return [ca_pem](MqttConfig cfg, ChannelPtr<MqttCommand> cmds, ChannelPtr<MqttEvent> events,
                  std::shared_ptr<const std::atomic<bool>> stop) {
    MqttClientHooks hooks = fast_hooks();
    hooks.test_extra_roots_pem = ca_pem;
    mqtt_client_run_with(cfg, *cmds, *events, *stop, hooks);
  };
}

TEST(PairingTls, JoinsThroughAVerifiedServer) {
  TempDir dir;
  auto d = [&](const std::string& f) { return dir.file(f); };
  ASSERT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", d("ca.key"), "-out", d("ca.crt"), "-subj", "/CN=tovmira pairing test CA", "-days",
                      "2"}),
            0);
  ASSERT_EQ(run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                      d("srv.key"), "-out", d("srv.csr"), "-subj", "/CN=pairing"}),
            0);
  dir.write("srv.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  ASSERT_EQ(run_tool({"openssl", "x509", "-req", "-in", d("srv.csr"), "-CA", d("ca.crt"), "-CAkey", d("ca.key"),
                      "-CAcreateserial", "-out", d("srv.crt"), "-days", "2", "-extfile", d("srv.ext")}),
            0);
  const uint16_t port = free_port();
  Mosquitto broker(dir, strf("listener {} 127.0.0.1\ncafile {}\ncertfile {}\nkeyfile {}\n", port, d("ca.crt"),
                             d("srv.crt"), d("srv.key")),
                   port);
  ASSERT_TRUE(broker.ok()) << broker.log();

  TempDataDir data;
  Config cfg;
  cfg["secret"] = "over-tls";
  cfg["pair_mqtt"] = strf("localhost:{}", port);
  cfg["pair_mqtt_tls"] = "true";
  PairingSeams seams;
  seams.mqtt = runner_trusting(dir.read("ca.crt"));
  seams.join_wait = std::chrono::milliseconds(5000);
  set_pairing_seams(seams);
  auto made = pair_create(cfg);
  ASSERT_TRUE(made) << made.error();
  for (int i = 0; i < 200 && !pair_status().starts_with("waiting"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(pair_status().starts_with("waiting")) << pair_status();
  auto code = join_short_code(*normalize_short_code(made->code), cfg);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, make_invite_code(cfg));

  // Without the test CA the server's certificate is refused: no connection, no offer.
  seams.mqtt = runner_trusting("");
  set_pairing_seams(seams);
  auto refused = join_short_code("R8WTJC5NB3VX", cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(strf("cannot reach the pairing server localhost:{} (", port)))
      << refused.error();
  EXPECT_TRUE(pair_cancel_and_wait(std::chrono::seconds(5)));
  set_pairing_seams({});
}

}  // namespace
}  // namespace tovmira
