#pragma once

#include <string>

// How krent tells its user what went wrong: the exit statuses and the messages on stderr.

// Exit statuses, as --help and the README state them.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "krent: <text>" on stderr, after clearing any progress line.
void Complain(const std::string& text);
// Prints a usage mistake with the hint to --help; answers kExitUsage.
int Usage(const std::string& text);
