// Packet framing over the fake line: spack builds and sends one packet,
// rpack reads one line and takes the packet apart.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "link/link.h"
#include "backend/fake/fake.h"
#include "state/state.h"
#include "support/packets.h"

namespace {

// Sent packets are taken off the fake line this often, so that it stays small.
constexpr int kTakeEvery = 1024;
// Packets fed to the fake line at a time.
constexpr int kBatch = 256;

std::string plain_data(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// Arguments: data length, parity code.
void BM_spack(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const int n = static_cast<int>(state.range(0));
  settings.parity = static_cast<uint8_t>(state.range(1));
  const std::string data = plain_data(n);
  memcpy(packet_data, data.data(), data.size());
  pkt_num = 5;
  int sent = 0;
  for (auto _ : state) {
    pkt_len = static_cast<uint16_t>(n);
    benchmark::DoNotOptimize(spack('D'));
    if (++sent == kTakeEvery) {
      fake_line_take();
      sent = 0;
    }
  }
  // Bytes on the line: MARK LEN SEQ TYPE, the data, CHECK and EOL.
  state.SetBytesProcessed(state.iterations() * (n + 6));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(settings.parity == kParityNone ? "parity none" : "parity even");
  bench_disk_close(&disk);
}
BENCHMARK(BM_spack)
    ->ArgNames({"data", "parity"})
    ->Args({0, kParityNone})
    ->Args({27, kParityNone})
    ->Args({91, kParityNone})
    ->Args({91, kParityEven});

// Argument: data length. Every packet arrives whole with a good checksum.
void BM_rpack(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const int n = static_cast<int>(state.range(0));
  const std::string data = plain_data(n);
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += make_packet('D', i % 64, data);
  for (auto _ : state) {
    if (fake_line_left() == 0) {
      fake_reset();  // drops the console's "Waiting" texts too
      fake_line_feed(batch);
    }
    uint8_t type = 0;
    if (!rpack(&type) || type != 'D' || pkt_len != n) {
      state.SkipWithError("rpack did not return the packet");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * (n + 6));
  state.SetItemsProcessed(state.iterations());
  bench_disk_close(&disk);
}
BENCHMARK(BM_rpack)->ArgName("data")->Arg(0)->Arg(27)->Arg(91);

}  // namespace
