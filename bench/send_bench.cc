// The sender: encode_file_data on one record in memory and over a whole
// file, and a whole SEND of a file through the fake line to a receiver
// that acknowledges every packet.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench_support.h"
#include "link/link.h"
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "send/send.h"
#include "send/send_file.h"
#include "state/state.h"
#include "support/packets.h"

namespace {

constexpr size_t kFileSize = 1 << 20;

// The Send-Init data of a receiver that takes packets of `max_len`.
std::string receiver_init(int max_len) { return std::string(1, static_cast<char>(tochar(max_len))) + "% @-#"; }

// Arguments: content kind, send_max_len. The record is the file's last, so
// the encoder never reads.
void BM_encode_record(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  link_params.send_max_len = static_cast<uint8_t>(state.range(1));
  const std::string record = make_content(kind, kRecordSize);
  memcpy(dta, record.data(), kRecordSize);
  size_t encoded = 0;
  for (auto _ : state) {
    record_ptr = dta;
    record_left = kRecordSize;
    outgoing.at_eof = true;
    outgoing.first_record = false;
    while (encode_file_data() == Encode::kData) encoded += outgoing.next_data_len;
    benchmark::DoNotOptimize(encode_buffer);
  }
  state.SetBytesProcessed(state.iterations() * kRecordSize);
  state.counters["encoded/byte"] =
      state.iterations() ? static_cast<double>(encoded) / (state.iterations() * kRecordSize) : 0;
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_encode_record)
    ->ArgNames({"content", "max_len"})
    ->Args({0, 94})
    ->Args({1, 94})
    ->Args({1, 32});

// Arguments: content kind. Opens the 1 MiB file and encodes all of it,
// reading its records through the file services.
void BM_encode_file(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  link_params.send_max_len = 94;
  put_file(disk, "BIG.DAT", make_content(kind, kFileSize));
  size_t packets = 0;
  for (auto _ : state) {
    set_fcb_name("BIG.DAT");
    if (!open_send_file()) {
      state.SkipWithError("cannot open the file");
      break;
    }
    while (encode_file_data() == Encode::kData) ++packets;
    dos_close(fcb);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["packets"] = state.iterations() ? static_cast<double>(packets) / state.iterations() : 0;
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_encode_file)->ArgName("content")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The receiving host: acknowledges every packet the program sent, the
// Send-Init with its own Send-Init data.
std::string ack_init;
std::string acks[64];

void acknowledge_all() {
  for (const TestPacket& p : split_packets(fake_line_take())) {
    if (!p.check_ok) continue;  // no answer: the run ends short and is reported
    fake_line_feed(p.type == 'S' ? ack_init : acks[p.seq & 63]);
  }
}

// Arguments: content kind, the receiver's longest packet. A whole SEND of
// the 1 MiB file: transfer screen, S F D... Z B, every D acknowledged.
void BM_send_file(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  const int max_len = static_cast<int>(state.range(1));
  put_file(disk, "BIG.DAT", make_content(kind, kFileSize));
  ack_init = make_packet('Y', 0, receiver_init(max_len));
  for (int i = 0; i < 64; ++i) acks[i] = make_packet('Y', i);
  uint16_t packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_program(&disk);
    fake_set_peer(acknowledge_all);
    set_fcb_name("BIG.DAT");
    transfer.group_mode = 0;
    const bool found = dos_search_first(fcb) == kDosOk;
    state.ResumeTiming();
    if (!found || !fake_run(send_transfer) || transfer.state != 'C') {
      state.SkipWithError("SEND did not complete");
      break;
    }
    packets = transfer.packet_count;
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["packets"] = packets;
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_send_file)
    ->ArgNames({"content", "max_len"})
    ->Args({0, 94})
    ->Args({1, 94})
    ->Args({0, 32})
    ->Unit(benchmark::kMillisecond);

}  // namespace
