#include "service/doctor.hpp"

#include <gtest/gtest.h>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

const std::string V(app_version());

TEST(Doctor, DaemonPartTable) {
  struct Case {
    std::expected<std::string, std::string> reply;
    std::string text;
    unsigned problems;
    bool peers;
  } cases[] = {
      {std::unexpected(std::string("nothing answers on 127.0.0.1:47820 (Connection refused)")),
       "  --  daemon: nothing answers on 127.0.0.1:47820 (Connection refused) (not running?)\n", 0, false},
      {std::unexpected(std::string("something else holds the control port 127.0.0.1:47820 (uid 1001, not the service); "
                                    "the token was not sent")),
       "  !!  daemon: something else holds the control port 127.0.0.1:47820 (uid 1001, not the service); the token "
       "was not sent\n",
       1, false},
      {"ERR bad token",
       "  !!  the control port is answered by a daemon with another token (ERR bad token): a second copy with its "
       "own data folder?\n",
       1, false},
      {"hello", "  !!  something else answers on the control port (not this program)\n", 1, false},
      {"version=\nstate=x", "  !!  something else answers on the control port (not this program)\n", 1, false},
      {"version=" + V + "\nstate=connected\nip=10.77.1.2\npublic=\nrelay=1.2.3.4:5\nerror=\n",
       "  ok  daemon " + V + ": connected\n        ip      10.77.1.2\n        relay   1.2.3.4:5\n", 0, true},
      {"version=" + V + "\n", "  ok  daemon " + V + ": ?\n", 0, true},
      // A running network: its broker, its peers and their paths.
      {"version=" + V + "\nstate=connected\nbroker=b.example:1883\nmqtt=connected\npeers=2\ndirect=1\nerror=\n",
       "  ok  daemon " + V + ": connected\n  ok  MQTT b.example:1883: connected\n  ok  peers: 2, 1 on a direct path\n", 0,
       true},
      {"version=" + V + "\nstate=connecting\nbroker=b.example:1883\nmqtt=not connected\npeers=0\ndirect=0\n"
       "error=MQTT b.example:1883: connection refused\n",
       "  ok  daemon " + V + ": connecting\n  !!  MQTT b.example:1883: connection refused\n  --  peers: none yet\n", 1,
       true},
      {"version=" + V + "\nstate=connecting\nbroker=b.example:1883\nmqtt=not connected\npeers=0\ndirect=0\nerror=\n",
       "  ok  daemon " + V + ": connecting\n  !!  MQTT b.example:1883: not connected yet\n  --  peers: none yet\n", 1,
       true},
      {"version=" + V + "\nstate=connected\nbroker=b.example:1883\nmqtt=connected\npeers=2\ndirect=0\nrelay=\n",
       "  ok  daemon " + V + ": connected\n  ok  MQTT b.example:1883: connected\n  !!  peers: 2, none on a direct path "
       "and no relay: nothing reaches them\n",
       1, true},
      {"version=" + V + "\nstate=connected\nbroker=b.example:1883\nmqtt=connected\npeers=2\ndirect=0\n"
       "relay=1.2.3.4:5\n",
       "  ok  daemon " + V + ": connected\n        relay   1.2.3.4:5\n  ok  MQTT b.example:1883: connected\n  ok  "
       "peers: 2, 0 on a direct path\n",
       0, true},
      {"version=" + V + "\nstate=connected\nbroker=b.example:1883\nmqtt=connected\npeers=0\ndirect=0\n"
       "error=no other device on this network yet: the others need the same secret and topic\n",
       "  ok  daemon " + V + ": connected\n  ok  MQTT b.example:1883: connected\n  --  peers: none yet\n  !!  daemon "
       "reports: no other device on this network yet: the others need the same secret and topic\n",
       1, true},
      {"version=0.0.1\nstate=stopped\nerror=MQTT broker: refused\n",
       "  !!  the running daemon is version 0.0.1, this program is " + V +
           ": restart the service (an old build still running?)\n  !!  daemon reports: MQTT broker: refused\n",
       2, true},
  };
  for (const auto& c : cases) {
    auto part = doctor_daemon_part(c.reply);
    EXPECT_EQ(part.lines.text, c.text);
    EXPECT_EQ(part.lines.problems, c.problems);
    EXPECT_EQ(part.version_seen, c.peers);
  }
}

TEST(Doctor, RunPart) {
  const std::string status = "pid=42\nstate=connecting\nip=10.77.1.2\nbroker=b.example:1883\nmqtt=not connected\n"
                             "peers=0\ndirect=0\nerror=MQTT b.example:1883: connection refused\n";
  auto part = doctor_run_part(status, "42");
  EXPECT_EQ(part.text, "  ok  network of a foreground `tovmira run` (pid 42): connecting\n        ip      10.77.1.2\n"
                       "  !!  MQTT b.example:1883: connection refused\n  --  peers: none yet\n");
  EXPECT_EQ(part.problems, 1u);
  // Another run's leftover, or nothing: no lines.
  EXPECT_EQ(doctor_run_part(status, "43").text, "");
  EXPECT_EQ(doctor_run_part(status, "?").text, "");
  EXPECT_EQ(doctor_run_part("", "42").text, "");
}

TEST(Doctor, PeersPart) {
  auto none = doctor_peers_part(std::string(" \n"));
  EXPECT_EQ(none.text, "  --  none online\n");
  auto failed = doctor_peers_part(std::unexpected(std::string("no complete reply from 127.0.0.1:47820 within 5 s")));
  EXPECT_EQ(failed.text, "  --  peers: no complete reply from 127.0.0.1:47820 within 5 s\n");
  EXPECT_EQ(failed.problems, 0u);
  auto two = doctor_peers_part("böx\t10.77.0.9\t12\tdirect\t" + V + "\t1\t2\tlinux/x86_64\t0\r\n" +
                               "old\t10.77.0.8\t3\trelay\t0.0.9\nshort\t1\t2\n");
  EXPECT_EQ(two.text, "  ok  böx                  10.77.0.9       direct        12 ms  " + V +
                          "\n  !!  old                  10.77.0.8       relay          3 ms  0.0.9  (other version)\n");
  EXPECT_EQ(two.problems, 1u);
}

TEST(Doctor, ServicesPart) {
  InstalledServices s;
  s.services = {{"tap0901", "C:\\Windows\\tovmira-tap.sys"},
                {"old.service", "/usr/bin/TovmiraVPNmesh service"},
                {"ssh.service", "/usr/sbin/sshd -D"}};
  auto l = doctor_services_part(s);
  EXPECT_EQ(l.text,
            "  !!  another service starts it: old.service (/usr/bin/TovmiraVPNmesh service) \xE2\x80\x94 only one may "
            "run (it holds the control port and the UDP port)\n");
  EXPECT_EQ(doctor_services_part({}).text, "  ok  no second unit/service or stray instance\n");
  InstalledServices unread;
  unread.unreadable = {"/etc/systemd/system: Permission denied"};
  auto u = doctor_services_part(unread);
  EXPECT_EQ(u.text, "  --  services not checked: /etc/systemd/system: Permission denied\n");
  EXPECT_EQ(u.problems, 0u);
}

}  // namespace
}  // namespace tovmira
