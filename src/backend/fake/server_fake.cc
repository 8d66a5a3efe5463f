// The host's timer and line state over the fake backend: an armed timer runs
// out whenever the program would wait and the test's peer supplied nothing.
#include <string>

#include "backend/fake/fake.h"
#include "platform/server_line.h"

bool fake_server_line_gone;
uint16_t fake_server_timer_seconds;

void server_timer_start(uint16_t seconds) {
  fake_server_timer_seconds = seconds;
  fake_arm_timer(true);
}
void server_timer_stop() { fake_arm_timer(false); }
bool server_line_gone() { return fake_server_line_gone && fake_line_left() == 0; }

uint32_t fake_server_line_idle;
uint32_t server_line_idle() { return fake_server_line_idle; }

const char* fake_server_end_signal;
const char* server_end_signal() { return fake_server_end_signal; }

std::string fake_server_log;
bool fake_server_log_on;

void server_log_start(bool quiet) { fake_server_log_on = !quiet; }
void server_log_write(const char* text) {
  if (fake_server_log_on) fake_server_log += std::string(text) + "\n";
}
