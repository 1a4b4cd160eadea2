// The core's own primitives against OpenSSL in the same run: ChaCha20-Poly1305 seal and open
// of one packet (1,400 bytes) and of the largest datagram payload (65,503 bytes), and
// PBKDF2-HMAC-SHA256 at the 200,000 iterations of locked invite codes.
// After the usual Google Benchmark output a table gives ours/OpenSSL throughput per case.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundations/crypto.hpp"
#include "platform/random.hpp"

namespace {

using namespace tovmira;

struct Fixture {
  Key32 key{};
  Nonce12 nonce{};
  uint8_t ad[13] = {};
  Bytes data;
  Bytes sealed;  // data sealed under key, nonce and ad
  Tag16 tag{};
  explicit Fixture(std::size_t n) : data(n) {
    random_bytes(key);
    random_bytes(nonce);
    random_bytes(ad);
    random_bytes(data);
    sealed = data;
    tag = aead_seal_inplace(key, nonce, ad, sealed);
  }
};

void ours_seal(benchmark::State& state, std::size_t n) {
  Fixture f(n);
  for (auto _ : state) {
    Tag16 t = aead_seal_inplace(f.key, f.nonce, f.ad, f.data);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_seal(benchmark::State& state, std::size_t n) {
  Fixture f(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    int len = 0;
    uint8_t t[16];
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, f.key.data(), f.nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &len, f.ad, sizeof f.ad);
    EVP_EncryptUpdate(ctx, f.data.data(), &len, f.data.data(), int(n));
    EVP_EncryptFinal_ex(ctx, f.data.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, t);
    benchmark::DoNotOptimize(t);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Both open a fresh copy of the sealed bytes each time, so both pay the same copy.
void ours_open(benchmark::State& state, std::size_t n) {
  Fixture f(n);
  Bytes work(n);
  for (auto _ : state) {
    std::memcpy(work.data(), f.sealed.data(), n);
    bool ok = aead_open_inplace(f.key, f.nonce, f.ad, work, f.tag.data());
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_open(benchmark::State& state, std::size_t n) {
  Fixture f(n);
  Bytes work(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    std::memcpy(work.data(), f.sealed.data(), n);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, f.key.data(), f.nonce.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, f.ad, sizeof f.ad);
    EVP_DecryptUpdate(ctx, work.data(), &len, work.data(), int(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, f.tag.data());
    if (EVP_DecryptFinal_ex(ctx, work.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

constexpr uint32_t kIterations = 200000;
const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kPassword[] = "correct horse battery staple";

void ours_pbkdf2(benchmark::State& state) {
  const ByteView pw(reinterpret_cast<const uint8_t*>(kPassword), sizeof kPassword - 1);
  for (auto _ : state) {
    auto dk = pbkdf2_hmac_sha256(pw, kSalt, kIterations);
    benchmark::DoNotOptimize(dk);
  }
}

void openssl_pbkdf2(benchmark::State& state) {
  for (auto _ : state) {
    uint8_t dk[32];
    PKCS5_PBKDF2_HMAC(kPassword, int(sizeof kPassword - 1), kSalt, sizeof kSalt, int(kIterations),
                      EVP_sha256(), 32, dk);
    benchmark::DoNotOptimize(dk);
  }
}

void ours_sha256(benchmark::State& state, std::size_t n) {
  Bytes data(n, 0x5a);
  for (auto _ : state) {
    auto d = sha256(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void openssl_sha256(benchmark::State& state, std::size_t n) {
  Bytes data(n, 0x5a);
  for (auto _ : state) {
    uint8_t d[32];
    unsigned len = 0;
    EVP_Digest(data.data(), n, d, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// Keeps every run's time per iteration so the pairs can be compared at the end.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> cases = {"seal/1400", "seal/65503", "open/1400", "open/65503",
                                          "pbkdf2_sha256/200000", "sha256/64", "sha256/65536"};
  for (std::size_t n : {std::size_t(1400), std::size_t(65503)}) {
    const std::string s = std::to_string(n);
    benchmark::RegisterBenchmark(("ours/seal/" + s).c_str(), ours_seal, n);
    benchmark::RegisterBenchmark(("openssl/seal/" + s).c_str(), openssl_seal, n);
    benchmark::RegisterBenchmark(("ours/open/" + s).c_str(), ours_open, n);
    benchmark::RegisterBenchmark(("openssl/open/" + s).c_str(), openssl_open, n);
  }
  benchmark::RegisterBenchmark("ours/pbkdf2_sha256/200000", ours_pbkdf2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("openssl/pbkdf2_sha256/200000", openssl_pbkdf2)->Unit(benchmark::kMillisecond);
  for (std::size_t n : {std::size_t(64), std::size_t(65536)}) {
    const std::string s = std::to_string(n);
    benchmark::RegisterBenchmark(("ours/sha256/" + s).c_str(), ours_sha256, n);
    benchmark::RegisterBenchmark(("openssl/sha256/" + s).c_str(), openssl_sha256, n);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-22s %14s %14s %10s\n", "case", "ours", "openssl", "ours/ossl");
  for (const auto& c : cases) {
    auto a = reporter.seconds.find("ours/" + c), b = reporter.seconds.find("openssl/" + c);
    if (a == reporter.seconds.end() || b == reporter.seconds.end()) continue;
    std::printf("%-22s %11.3f us %11.3f us %10.2f\n", c.c_str(), a->second * 1e6, b->second * 1e6,
                b->second / a->second);
  }
  std::printf("(ours/ossl: OpenSSL's time over ours, i.e. our throughput as a share of OpenSSL's)\n");
  return 0;
}
