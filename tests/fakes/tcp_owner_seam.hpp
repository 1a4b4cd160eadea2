// Windows tests: the answers of the core's owner queries (TCP table, the service's process, the
// process token), given by the test and put back at the end of the scope.
#pragma once
#include <map>
#include <optional>
#include <vector>

#include "platform/windows/tcp_table.hpp"

namespace tovmira::testing {

class TcpOwnerSeam {
 public:
  TcpOwnerSeam() : saved_(tcp_owner_queries()) {
    auto& q = tcp_owner_queries();
    q.rows = [this](TCP_TABLE_CLASS kind) -> std::optional<std::vector<TcpRowOwner>> {
      if (rows) return rows;
      // The system's own rows (Wine's name no process), owned as the test says.
      auto real = saved_.rows(kind);
      if (!real) return real;
      for (auto& r : *real) {
        auto it = owner_of_port.find(r.local_port);
        r.pid = it == owner_of_port.end() ? 0 : it->second;
      }
      return real;
    };
    q.service_pid = [this] { return service; };
    q.token = [this](DWORD pid) {
      auto it = tokens.find(pid);
      return it == tokens.end() ? ProcessToken{} : it->second;
    };
  }
  ~TcpOwnerSeam() { tcp_owner_queries() = saved_; }
  TcpOwnerSeam(const TcpOwnerSeam&) = delete;
  TcpOwnerSeam& operator=(const TcpOwnerSeam&) = delete;

  std::map<uint16_t, DWORD> owner_of_port;          // local port of a row -> its owning process
  std::optional<std::vector<TcpRowOwner>> rows;     // a whole table instead of the system's
  std::optional<DWORD> service;                     // the running service's process
  std::map<DWORD, ProcessToken> tokens;             // absent: the token cannot be opened

 private:
  TcpOwnerQueries saved_;
};

}  // namespace tovmira::testing
