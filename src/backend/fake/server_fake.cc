// The host's timer and line state over the fake backend: an armed timer runs
// out whenever the program would wait and the test's peer supplied nothing.
#include <string>

#include "backend/fake/fake.h"
#include "platform/server_line.h"

bool fake_host_line_gone;
uint16_t fake_host_timer_seconds;

void host_timer_start(uint16_t seconds) {
  fake_host_timer_seconds = seconds;
  fake_arm_timer(true);
}
void host_timer_stop() { fake_arm_timer(false); }
bool host_line_gone() { return fake_host_line_gone && fake_line_left() == 0; }

std::string fake_host_log;
bool fake_host_log_on;

void host_log_start(bool quiet) { fake_host_log_on = !quiet; }
void host_log_write(const char* text) {
  if (fake_host_log_on) fake_host_log += std::string(text) + "\n";
}
