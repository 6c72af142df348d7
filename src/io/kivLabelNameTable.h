#pragma once

#include <string>
#include <vector>

// One entry of a label description file: the value, its structure name and, when the file gives
// one, its colour (0 to 255 per channel).
struct kivLabelDescription {
  short label = 0;
  std::string name;
  bool hasColour = false;
  int rgb[3] = {0, 0, 0};
};

// Names and colours of label values from the files users keep beside their label images: an
// ITK-SNAP label description file (`IDX R G B A VIS MSH "LABEL"`), a 3D Slicer colour table
// (`value name r g b a`) or a CSV `value,name[,r,g,b]` (an optional header line). Read by vozDice
// and vozQC for `-names`; holds the entries read.
class kivLabelNameTable {
 public:
  // The format by extension (.label ITK-SNAP, .ctbl Slicer, .csv CSV), else by the first entry's
  // content. False after one "error:" line naming the file, the line number and the line.
  bool ReadFile(const std::string& fileName);

  // The entry of a label; null when the file does not describe it.
  const kivLabelDescription* Find(short label) const;
  const std::vector<kivLabelDescription>& GetEntries() const { return m_Entries; }
  bool IsEmpty() const { return m_Entries.empty(); }

 private:
  std::vector<kivLabelDescription> m_Entries;
};
