#include "util/kivStringUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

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

namespace {

// The integer field of pattern: where its "%" starts and where its conversion letter ends
// (one past it); npos when there is not exactly one, or another "%" is not "%%".
std::pair<std::size_t, std::size_t> FindIntegerField(const std::string& pattern) {
  const std::size_t none = std::string::npos;
  std::pair<std::size_t, std::size_t> field(none, none);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < pattern.size() && std::strchr("-+ 0", pattern[j]) != nullptr) ++j;
    std::size_t width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) && width < 3) ++j, ++width;
    if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i') || field.first != none) return {none, none};
    field = {i, j + 1};
    i = j;
  }
  return field;
}

std::string UnescapePercents(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

bool IsIntegerPattern(const std::string& pattern) { return FindIntegerField(pattern).first != std::string::npos; }

std::string FormatIntegerPattern(const std::string& pattern, int value) {
  const std::pair<std::size_t, std::size_t> field = FindIntegerField(pattern);
  if (field.first == std::string::npos) return pattern;
  // Only the checked field reaches snprintf: the pattern's other text is copied as it is.
  const std::string spec = pattern.substr(field.first, field.second - field.first);
  char number[64];
  std::snprintf(number, sizeof number, spec.c_str(), value);
  return UnescapePercents(pattern.substr(0, field.first)) + number + UnescapePercents(pattern.substr(field.second));
}
