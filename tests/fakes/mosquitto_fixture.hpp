// Linux test fixture: a private mosquitto on 127.0.0.1 with its own config, and small helpers
// to run the openssl / mosquitto_passwd / mosquitto_ctrl tools. Header-only; Linux tests only.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_socket.hpp"

extern char** environ;

namespace tovmira::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovmira-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path_ / name) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(path_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

// Starts `argv` with stdout and stderr going to `log` (or /dev/null); pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null",
                   const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : extra_env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs a tool to its end; its exit code (-1 when it could not start or was killed).
inline int run_tool(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  pid_t pid = spawn(argv, log);
  if (pid < 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline void end_process(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// A port that was free a moment ago.
inline uint16_t free_port() {
  auto l = tcp_listen_loopback(0);
  return l ? l->port() : 0;
}

// `n` free ports, all different: each stays held until all are picked (one after another, the
// system may hand out a port it just got back).
inline std::vector<uint16_t> free_ports(std::size_t n) {
  std::vector<TcpListener> held;
  std::vector<uint16_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto l = tcp_listen_loopback(0);
    out.push_back(l ? l->port() : 0);
    if (l) held.push_back(std::move(*l));
  }
  return out;
}

inline bool port_open(uint16_t port) {
  NetAddress a;
  parse_ip_literal("127.0.0.1", a);
  a.port = port;
  return tcp_connect(a, std::chrono::milliseconds(200)).has_value();
}

class Mosquitto {
 public:
  // `listeners` is the config text; the fixture adds the common lines and waits for `port`.
  Mosquitto(const TempDir& dir, std::string conf, uint16_t port) : dir_(dir), conf_(std::move(conf)), port_(port) {
    start();
  }
  ~Mosquitto() { stop(); }
  bool start() {
    dir_.write("mosquitto.conf", "allow_anonymous true\npersistence false\nuser root\nlog_dest stderr\n" + conf_);
    pid_ = spawn({"mosquitto", "-c", dir_.file("mosquitto.conf")}, dir_.file("mosquitto.log"));
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (port_open(port_)) return ok_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok_ = false;
  }
  void stop() { end_process(pid_); ok_ = false; }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string log() const { return dir_.read("mosquitto.log"); }

 private:
  const TempDir& dir_;
  std::string conf_;
  uint16_t port_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace tovmira::testing
