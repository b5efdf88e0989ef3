// Per-field encryption throughput of AESGCMEncryptor (random nonce, AES-256-GCM,
// Base64 text form; and the reverse) against a bare OpenSSL EVP loop over the
// same sizes (one reused cipher context re-keyed per message, random nonce, no
// text encoding). Prints the ratio encryptor time / bare EVP time per size.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"

namespace {

using tavlo_datastore::encryptor::AESGCMEncryptor;

// A fixed 32-byte AES-256 key, shared by the encryptor and the bare EVP runs so that both do the
// same work.
const std::vector<std::uint8_t> kKey(32, 0x42);

// Repeats the alphabet over n bytes: n = 28 gives "abc…zab".
std::string text_of(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_Encryptor_Encrypt(benchmark::State& state) {
  AESGCMEncryptor encryptor(kKey);
  // state.range(0) is the field size taken from SIZES.
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(encryptor.encrypt(text));
  // Counts plaintext bytes, so the throughput of both sides is measured over the same sizes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Encryptor_Decrypt(benchmark::State& state) {
  AESGCMEncryptor encryptor(kKey);
  // The field is sealed once outside the loop, so only decryption of the same stored text is
  // timed.
  const std::string stored = encryptor.encrypt(text_of(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(encryptor.decrypt(stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareEvp_Encrypt(benchmark::State& state) {
  const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
  // One context, re-keyed by EncryptInit_ex in each iteration instead of being created per
  // message.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  // Laid out as a 12-byte nonce, then the ciphertext (as long as the plaintext in GCM), then a
  // 16-byte tag: 64 bytes of text take 92.
  std::vector<unsigned char> out(text.size() + 12 + 16);
  for (auto _ : state) {
    unsigned char* nonce = out.data();
    // A fresh random nonce per message, written in place at the front of the buffer.
    RAND_bytes(nonce, 12);
    int len = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.data(), nonce);
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    // GCM's final step writes no bytes, so the tag goes at the same offset.
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + text.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + text.size());
    // Marks the buffer as used and memory as clobbered, so the compiler cannot drop the
    // encryption.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareEvp_Decrypt(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::string text = text_of(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_aes_256_gcm();
  // Sealed once, before timing, with the same layout as the encrypt benchmark.
  std::vector<unsigned char> sealed(n + 12 + 16);
  RAND_bytes(sealed.data(), 12);
  int len = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey.data(), sealed.data());
  EVP_EncryptUpdate(ctx, sealed.data() + 12, &len, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx, sealed.data() + 12 + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + n);
  std::vector<unsigned char> plain(n + 16);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, cipher, nullptr, kKey.data(), sealed.data());
    EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data() + 12, static_cast<int>(n));
    // The expected tag must be set before DecryptFinal_ex, which checks it; ok is 1 only when the
    // tag matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + n);
    const int ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &len);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Runs are named with these sizes, e.g. "/65536" for 64 KiB, and the reporter looks them up by
// those names.
#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_Encryptor_Encrypt)->SIZES;
BENCHMARK(BM_BareEvp_Encrypt)->SIZES;
BENCHMARK(BM_Encryptor_Decrypt)->SIZES;
BENCHMARK(BM_BareEvp_Decrypt)->SIZES;

// Console output plus, at the end, the ratio of each encryptor run to the bare
// EVP run of the same operation and size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Stores each plain iteration run's adjusted real time by name, skipping aggregates and failed
  // runs; a later run of the same name replaces an earlier one.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints the ratios after the console's own output is finished.
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio AESGCMEncryptor / bare EVP (per field, lower is better)\n");
    for (const char* op : {"Encrypt", "Decrypt"}) {
      for (const char* size : {"64", "1024", "65536"}) {
        const std::string ours = std::string("BM_Encryptor_") + op + "/" + size;
        const std::string peer = std::string("BM_BareEvp_") + op + "/" + size;
        // Skips a pair when either side is missing or the peer's time is zero, so there is no
        // division by zero: 1500 ns against 1000 ns prints 1.50x.
        if (times_.contains(ours) && times_.contains(peer) && times_[peer] > 0) {
          std::printf("  %s %6s B: %.2fx  (%.0f ns vs %.0f ns)\n", op, size, times_[ours] / times_[peer],
                      times_[ours], times_[peer]);
        }
      }
    }
  }

 private:
  // Times are in the runs' default unit, nanoseconds, which the printout assumes.
  std::map<std::string, double> times_;
};

}  // namespace

// Its own main, so that RatioReporter takes the place of the default console reporter.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
