/*
 * Trims, classifies and converts words taken from options and text lists. The trimming functions
 * share one blank set, and IsOptionName and IsNumber work on their own copy, so the caller's word
 * stays as it was. ReadContentLine chains the pieces: it cuts a long line, splits off the comment,
 * trims the rest and repeats until something is left.
 */
#include "util/kivStringUtils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {
constexpr const char* kBlanks = " \t\n\r\v";
}

void ToLowerCase(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

void TrimLeft(std::string& s) { s.erase(0, s.find_first_not_of(kBlanks)); }

void TrimRight(std::string& s) {
  const std::string::size_type last = s.find_last_not_of(kBlanks);
  // An all-blank string has no last character to keep; it is erased from 0, which empties it.
  s.erase(last == std::string::npos ? 0 : last + 1);
}

void Trim(std::string& s) {
  TrimRight(s);
  TrimLeft(s);
}

bool IsOptionName(std::string s) {
  Trim(s);
  if (s.size() < 2 || s[0] != '-') return false;
  const char c = s[1];
  return !(c >= '0' && c <= '9') && c != '.';
}

bool IsNumber(std::string s) {
  const float v = static_cast<float>(std::atof(s.c_str()));
  if (v != 0.f && !std::isinf(v)) return true;
  // atof yields 0 both for a zero and for plain text, so zeros are checked by spelling: "-0.0"
  // becomes "0000" and passes, "abc" fails.
  Trim(s);
  if (s.empty()) return false;
  if (s[0] == '+') s[0] = '0';
  if (s[0] == '-') s[0] = '0';
  const std::string::size_type dot = s.find('.');
  if (dot != std::string::npos) s[dot] = '0';
  return s.find_first_not_of('0') == std::string::npos;
}

bool ReadWholeNumber(const std::string& word, int* value) {
  std::string::size_type first = word.empty() ? 0 : (word[0] == '-' || word[0] == '+');
  if (first >= word.size() || word.find_first_not_of("0123456789", first) != std::string::npos)
    return false;
  // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // refuse a good word.
  errno = 0;
  const long long v = std::strtoll(word.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ReadFiniteNumber(const std::string& word, double* value) {
  // strtod also takes hexadecimal, "inf" and "nan" and skips leading blanks: none is a value here.
  if (word.empty() || word.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  if (end != word.c_str() + word.size() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

void SplitAtComment(std::string& head, std::string& tail, const std::string& text) {
  // A "#" wins even behind a "%": "a%b#c" gives "a%b" and "#c".
  std::string::size_type pos = text.find('#');
  if (pos == std::string::npos) pos = text.find('%');
  if (pos == std::string::npos) pos = text.find('?');
  if (pos == std::string::npos) {
    head = text;
    tail.clear();
  } else {
    // text is read again for tail, so head must be a different string.
    head = text.substr(0, pos);
    tail = text.substr(pos);
  }
}

bool ReadContentLine(std::istream& in, std::string& text) {
  constexpr std::string::size_type kMaxLine = 1023;
  text.clear();
  std::string line;
  std::string comment;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    SplitAtComment(text, comment, line);
    Trim(text);
    if (!text.empty()) return true;
  }
  return false;
}
