#include "util/kivStringUtils.h"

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
  Trim(s);
  if (s.empty()) return false;
  if (s[0] == '+') s[0] = '0';
  if (s[0] == '-') s[0] = '0';
  const std::string::size_type dot = s.find('.');
  if (dot != std::string::npos) s[dot] = '0';
  return s.find_first_not_of('0') == std::string::npos;
}

void SplitAtComment(std::string& head, std::string& tail, const std::string& text) {
  std::string::size_type pos = text.find('#');
  if (pos == std::string::npos) pos = text.find('%');
  if (pos == std::string::npos) pos = text.find('?');
  if (pos == std::string::npos) {
    head = text;
    tail.clear();
  } else {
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
