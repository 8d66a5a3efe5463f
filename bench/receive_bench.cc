// The receiver: decode_to_file on one packet in memory and into a whole
// file, and a whole RECEIVE of a file through the fake line from a
// scripted sender.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "display/display.h"
#include "backend/fake/fake.h"
#include "platform/platform.h"
#include "receive/receive.h"
#include "shell/shell.h"
#include "state/state.h"
#include "support/receive_host.h"

namespace {

constexpr size_t kFileSize = 1 << 20;

// Argument: content kind. One 90-character data field decoded into an
// empty record, so nothing is written.
void BM_decode_packet(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  const std::string content = make_content(kind, kFileSize);
  const std::string data = encode_data(content.substr(0, 128)).front();
  memcpy(packet_data, data.data(), data.size());
  packet_data[data.size()] = 0;
  const uint16_t length = static_cast<uint16_t>(data.size());
  size_t decoded = 0;
  for (auto _ : state) {
    record_ptr = dta;
    record_left = kRecordSize;
    benchmark::DoNotOptimize(decode_to_file(length));
    decoded += kRecordSize - record_left;
  }
  state.SetBytesProcessed(static_cast<int64_t>(decoded));
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_decode_packet)->ArgName("content")->Arg(0)->Arg(1);

// Argument: content kind. The data fields of a 1 MiB file, as rpack leaves
// each in packet_data, decoded into a new file that ends with its ^Z.
void BM_decode_file(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  const std::string content = make_content(kind, kFileSize);
  const std::vector<std::string> fields = encode_data(content);
  for (auto _ : state) {
    set_fcb_name("BIG.DAT");
    if (dos_create(fcb) != kDosOk) {
      state.SkipWithError("cannot create the file");
      break;
    }
    incoming.open = true;
    reset_record_buffer();
    bool ok = true;
    for (const std::string& f : fields) {
      memcpy(packet_data, f.data(), f.size());
      packet_data[f.size()] = 0;
      ok = ok && decode_to_file(static_cast<uint16_t>(f.size()));
    }
    pkt_len = 0;
    if (!ok || !end_incoming_file()) {
      state.SkipWithError("a write failed");
      break;
    }
  }
  if (read_file(disk, "BIG.DAT") != content + "\x1a") state.SkipWithError("the file came out wrong");
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_decode_file)->ArgName("content")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The sending host: one packet of the script each time the program waits
// for one; silent once the program is back at the prompt, which ends the run.
const std::vector<Step>* script;
size_t next_step;

void play_script() {
  fake_line_take();
  const uint8_t s = transfer.state;
  if ((s != 'R' && s != 'F' && s != 'D') || next_step == script->size()) return;
  fake_line_feed((*script)[next_step++].line);
}

void run_command_loop() { command_loop(); }

// Argument: content kind. A whole RECEIVE of the 1 MiB file in packets of
// 90 data characters: S F D... Z B, each answered, the file written.
void BM_receive_file(benchmark::State& state) {
  BenchDisk disk;
  fresh_program(&disk);
  const Content kind = static_cast<Content>(state.range(0));
  const std::string content = make_content(kind, kFileSize);
  const std::vector<Step> steps = one_file("BIG.DAT", content);
  script = &steps;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_program(&disk);
    std::remove((disk.dir + "/BIG.DAT").c_str());  // else FILE-WARNING renames
    next_step = 0;
    fake_set_peer(play_script);
    fake_type("receive\r");
    state.ResumeTiming();
    fake_run(run_command_loop);
    if (transfer.state != 'C') {
      state.SkipWithError("RECEIVE did not complete");
      break;
    }
  }
  if (read_file(disk, "BIG.DAT") != content + "\x1a") state.SkipWithError("the file came out wrong");
  state.SetBytesProcessed(state.iterations() * kFileSize);
  state.counters["packets"] = static_cast<double>(steps.size());
  state.SetLabel(content_label(kind));
  bench_disk_close(&disk);
}
BENCHMARK(BM_receive_file)->ArgName("content")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
