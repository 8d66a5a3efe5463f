/*
 * Declares the CONNECT handler; it returns false when parse_confirm() fails.
 */
#pragma once

bool connect_command();
