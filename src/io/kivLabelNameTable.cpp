#include "io/kivLabelNameTable.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

enum class Format { Snap, Slicer, Csv };

const char* Expected(Format f) {
  switch (f) {
    case Format::Snap:
      return "value R G B A VIS MSH \"name\" (ITK-SNAP label description)";
    case Format::Slicer:
      return "value name R G B A (Slicer colour table)";
    default:
      return "value,name or value,name,R,G,B (CSV)";
  }
}

Format FormatOf(const std::string& fileName, const std::string& firstEntry) {
  std::string lower = fileName;
  ToLowerCase(lower);
  const auto endsWith = [&](const char* ext) {
    const size_t n = std::strlen(ext);
    return lower.size() >= n && lower.compare(lower.size() - n, n, ext) == 0;
  };
  if (endsWith(".label")) return Format::Snap;
  if (endsWith(".ctbl")) return Format::Slicer;
  if (endsWith(".csv")) return Format::Csv;
  if (firstEntry.find('"') != std::string::npos) return Format::Snap;
  if (firstEntry.find(',') != std::string::npos) return Format::Csv;
  return Format::Slicer;
}

// RFC 4180 fields: quoted fields may hold commas, and "" inside them is one quote.
bool SplitCsv(const std::string& line, std::vector<std::string>* fields) {
  fields->assign(1, "");
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields->back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields->push_back("");
    } else {
      fields->back() += c;
    }
  }
  for (std::string& f : *fields) Trim(f);
  return !quoted;
}

// The words of a line split at blanks, and for ITK-SNAP the quoted name after the seventh word.
bool SplitEntry(Format format, const std::string& line, std::vector<std::string>* fields) {
  if (format == Format::Csv) return SplitCsv(line, fields);
  fields->clear();
  std::istringstream words(line);
  std::string word;
  const size_t wordsBeforeName = format == Format::Snap ? 7 : 99;
  while (fields->size() < wordsBeforeName && words >> word) fields->push_back(word);
  if (format == Format::Snap) {
    std::string rest;
    std::getline(words, rest);
    Trim(rest);
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return false;
    fields->push_back(rest.substr(1, rest.size() - 2));
  }
  return true;
}

// Fields of one entry: value, name and the colour's field positions in the split line.
struct Layout {
  size_t value, name, colour;  // colour: index of R, or npos without colour
};

bool LayoutOf(Format format, size_t nFields, Layout* layout) {
  switch (format) {
    case Format::Snap:
      *layout = {0, 7, 1};
      return nFields == 8;
    case Format::Slicer:
      *layout = {0, 1, 2};
      return nFields == 5 || nFields == 6;
    default:
      *layout = {0, 1, nFields >= 5 ? size_t(2) : std::string::npos};
      return nFields == 2 || nFields == 5 || nFields == 6;
  }
}

}  // namespace

bool kivLabelNameTable::ReadFile(const std::string& fileName) {
  m_Entries.clear();
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return PrintError("cannot read label file ", fileName, ": ", std::strerror(errno));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::string firstEntry;
  for (std::string line : lines) {
    Trim(line);
    if (!line.empty() && line[0] != '#') {
      firstEntry = line;
      break;
    }
  }
  const Format format = FormatOf(fileName, firstEntry);
  std::vector<int> lineOf;  // file line of each entry, for the duplicate message
  bool headerAllowed = format == Format::Csv;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string line = lines[k];
    Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const int number = static_cast<int>(k) + 1;
    std::vector<std::string> fields;
    Layout layout;
    int value = 0;
    const bool split = SplitEntry(format, line, &fields) && LayoutOf(format, fields.size(), &layout);
    // A CSV may start with a header such as value,name,r,g,b.
    if (headerAllowed && split && !ReadWholeNumber(fields[0], &value)) {
      headerAllowed = false;
      continue;
    }
    headerAllowed = false;
    if (!split || !ReadWholeNumber(fields[layout.value], &value))
      return PrintError("label file ", fileName, " line ", number, ": cannot read \"", line, "\"; expected ",
                        Expected(format));
    if (value < -32768 || value > 32767)
      return PrintError("label file ", fileName, " line ", number, ": label value ", value,
                        " is outside -32768 to 32767");
    kivLabelDescription entry;
    entry.label = static_cast<short>(value);
    entry.name = fields[layout.name];
    if (layout.colour != std::string::npos) {
      entry.hasColour = true;
      for (int c = 0; c < 3; ++c)
        if (!ReadWholeNumber(fields[layout.colour + c], &entry.rgb[c]) || entry.rgb[c] < 0 || entry.rgb[c] > 255)
          return PrintError("label file ", fileName, " line ", number, ": colour \"", fields[layout.colour + c],
                            "\" is not a whole number from 0 to 255");
    }
    for (size_t e = 0; e < m_Entries.size(); ++e)
      if (m_Entries[e].label == entry.label)
        return PrintError("label file ", fileName, " line ", number, ": label ", value, " is described on line ",
                          lineOf[e], " already");
    m_Entries.push_back(entry);
    lineOf.push_back(number);
  }
  if (m_Entries.empty()) return PrintError("label file ", fileName, " describes no labels");
  return true;
}

const kivLabelDescription* kivLabelNameTable::Find(short label) const {
  for (const kivLabelDescription& e : m_Entries)
    if (e.label == label) return &e;
  return nullptr;
}
