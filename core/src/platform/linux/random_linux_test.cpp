#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/random.hpp"

namespace tovmira {
namespace {

// Makes getrandom(2) fail with EPERM for this process from now on.
void forbid_getrandom() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(97);
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(98);
}

TEST(RandomLinux, FailingSourceEndsTheProcessWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        forbid_getrandom();
        uint8_t buf[16];
        random_bytes(buf);
        _exit(0);  // not reached
      },
      ::testing::ExitedWithCode(EXIT_FAILURE), "^BCryptGenRandom failed\n$");
}

TEST(RandomLinux, FillsBuffersLargerThanOneGetrandomCall) {
  // getrandom returns at most 32 MiB - 1 per call; the rest comes from further calls.
  std::vector<uint8_t> big(40u << 20, 0);
  random_bytes(big);
  const auto tail = std::count(big.end() - (1 << 20), big.end(), 0);
  EXPECT_GT(tail, 3000);  // about 4096 zero bytes in 1 MiB of random data
  EXPECT_LT(tail, 5200);
}

}  // namespace
}  // namespace tovmira
