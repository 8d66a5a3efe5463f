#pragma once
#include <cstdint>

bool finish_command();
bool logout_command();
bool bye_command();
