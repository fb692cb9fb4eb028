// quillon-check's rules: the settings file and the web configuration it
// names, read with the program's own decoders, and every problem that would
// change or stop a start, each with the file and line it comes from.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::check {

struct Problem {
  std::string file;
  int line = 0;  // 0: the file as a whole
  std::string message;
  // A warning does not fail the check (a certificate close to expiry).
  bool warning = false;
};

// "file:line: message", "file: message", or with "warning: " before the
// message.
std::string FormatProblem(const Problem& problem);

// The candidate closest to `key` by edit distance (the first of equals).
std::string_view NearestKey(std::string_view key, std::span<const std::string> candidates);

// Every problem of the settings file at `path` and of the web configuration
// it names, in the order of the files and their lines: an unreadable file,
// syntax errors, unknown keys (with the nearest known one), duplicate keys,
// values of the wrong type, values the start refuses (metricsPath, max_size,
// port), and the web configuration's first problem or, when it loads, its
// certificates that are expired or not yet valid (and, as warnings, those
// within a week of expiry). `now` decides the certificates' state.
std::vector<Problem> CheckSettingsFile(const std::string& path, std::chrono::sys_seconds now);

}  // namespace quillon::check
