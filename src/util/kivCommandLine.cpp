#include "util/kivCommandLine.h"

#include <algorithm>
#include <cstring>

#include "util/kivMessage.h"

kivHelpRequest FindHelpRequest(int argc, const char* const* argv) {
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return kivHelpRequest::Help;
    version = version || std::strcmp(argv[i], "--version") == 0;
  }
  return version ? kivHelpRequest::Version : kivHelpRequest::None;
}

int EditDistance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

std::string NearestName(const std::string& word, const std::vector<std::string>& known) {
  std::string best;
  int bestDistance = 3;
  for (const std::string& name : known) {
    const int distance = EditDistance(word, name);
    if (distance < bestDistance && 2 * distance < static_cast<int>(name.size())) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

bool PrintUnknownOption(const std::string& word, const std::vector<std::string>& known, const char* program) {
  const std::string nearest = NearestName(word, known);
  if (!nearest.empty()) return PrintError("unknown option ", word, " (did you mean ", nearest, "?)");
  return PrintError("unknown option ", word, " (", program, " --help lists the options)");
}
