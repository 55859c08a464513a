/*
 * Rebuilds the expected report from the exit code and compares it with what was shown. Differences
 * are collected in one string, so a single failure can name the exit code, caption and text
 * together.
 */
#include "tests/support/fatal_report.h"

#include <algorithm>

namespace paktest {

namespace {

constexpr std::size_t kCodeEnd = 17;  // the code's last digit is character 17
constexpr std::size_t kLocationDigits = 8;

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string FatalReportMismatch(int32_t code, const std::string& caption, const std::string& text) {
  const std::string digits = std::to_string(static_cast<uint32_t>(code));
  const std::string words = "Runtime error    ";  // kCodeEnd characters
  // Code 100 keeps 14 characters of the words, giving "Runtime error 100 at ". Code -1 is
  // 4294967295 unsigned, whose ten digits leave only "Runtime" before them.
  const std::string head = words.substr(0, kCodeEnd - std::min(digits.size(), kCodeEnd)) + digits + " at ";
  std::string problems;
  if (caption != "Error") problems += "caption \"" + caption + "\", expected \"Error\"; ";
  // The exact length is required first, so missing or trailing characters are a mismatch even when
  // the rest is hex.
  bool location = text.size() == head.size() + kLocationDigits;
  for (std::size_t i = head.size(); location && i < text.size(); ++i) location = IsUpperHex(text[i]);
  if (text.compare(0, head.size(), head) != 0 || !location) {
    problems += "text \"" + text + "\", expected \"" + head + "\" and " + std::to_string(kLocationDigits) +
                " upper-case hex digits";
  }
  return problems;
}

std::string FatalReportMismatch(int32_t code, const FatalEnd& end) {
  std::string problems = FatalReportMismatch(code, end.caption, end.text);
  if (end.code != code) {
    problems = "exit code " + std::to_string(end.code) + ", expected " + std::to_string(code) + "; " + problems;
  }
  return problems;
}

uint32_t FatalReportLocation(const std::string& text) {
  // Needs at least eight characters, which an accepted report has.
  return static_cast<uint32_t>(std::stoul(text.substr(text.size() - kLocationDigits), nullptr, 16));
}

}  // namespace paktest
