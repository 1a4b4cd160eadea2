// Child runs: CreateProcess hidden, the input written and closed, both outputs read at once
// (one on a thread of its own) so that neither pipe fills and blocks the child.
#include "platform/child_run.hpp"

#include <thread>

#include "platform/windows/win_run.hpp"

namespace tovmira {

namespace {

void read_all(HANDLE h, std::string& out) {
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (out.size() < CHILD_CAPTURE_MAX) out.append(buf, std::min<std::size_t>(n, CHILD_CAPTURE_MAX - out.size()));
  }
}

bool make_pipe(WinHandle& read_end, WinHandle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read_end.h, &write_end.h, &sa, 0)) return false;
  // Our own end is never inherited.
  SetHandleInformation(child_reads ? write_end.h : read_end.h, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv, std::string_view input,
                                                   bool keep_stdout) {
  WinHandle in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(in_r, in_w, true) || !make_pipe(err_r, err_w, false) ||
      (keep_stdout && !make_pipe(out_r, out_w, false)))
    return std::unexpected(std::string("cannot make pipes"));
  auto proc = start_hidden(argv, in_r.h, keep_stdout ? out_w.h : nullptr, err_w.h);
  if (!proc) return std::unexpected(proc.error());
  WinHandle process(*proc);
  in_r.reset();
  out_w.reset();
  err_w.reset();

  ChildOutcome outcome;
  std::thread err_reader([&] { read_all(err_r.h, outcome.err); });
  while (!input.empty()) {
    DWORD n = 0;
    if (!WriteFile(in_w.h, input.data(), static_cast<DWORD>(std::min<std::size_t>(input.size(), 1u << 16)), &n,
                   nullptr) || n == 0)
      break;  // the child closed its input; what it read is its own business
    input.remove_prefix(n);
  }
  in_w.reset();
  if (keep_stdout) read_all(out_r.h, outcome.out);
  err_reader.join();
  outcome.exit_code = wait_exit_code(process.h);
  return outcome;
}

}  // namespace tovmira
