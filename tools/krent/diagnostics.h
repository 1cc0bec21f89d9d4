#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// How krent tells its user what went wrong: the exit statuses and the messages on stderr.

// Exit statuses, as --help and the README state them.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "krent: <text>" on stderr, after clearing any progress line.
void Complain(const std::string& text);
// Prints a usage mistake with the hint to --help; answers kExitUsage.
int Usage(const std::string& text);

// Failures of one command told once per cause: the first file with a cause is named at once, the others with
// the same cause are counted and told by Finish, so that a full disk gives two lines, not one per file.
class FailureTally {
 public:
  void Add(const std::string& file, const std::string& cause);
  void Finish();
  ~FailureTally() { Finish(); }

 private:
  std::vector<std::pair<std::string, size_t>> causes_;
};
