/*
 * Picks the colours in which labels and probabilities are drawn. A list made up wholly of labels
 * from the heart table is coloured from that table; a single label outside it, or an empty list,
 * sends the whole list to the general palette by position. The table search behind that choice
 * also serves the name lookup, while heat-map colours are computed without a table.
 */
#include "qc/kivQCPalette.h"

#include <algorithm>

namespace {

struct HeartStructure {
  short label;
  const char* name;
  kivQCColour colour;
};

constexpr HeartStructure kHeart[] = {
    {205, "LV myocardium", {0.95, 0.75, 0.10}},  {420, "left atrium", {0.20, 0.80, 0.30}},
    {500, "left ventricle", {0.95, 0.20, 0.20}}, {550, "right atrium", {0.80, 0.30, 0.90}},
    {600, "right ventricle", {0.20, 0.50, 1.00}}, {820, "ascending aorta", {1.00, 0.50, 0.70}},
    {850, "pulmonary artery", {0.10, 0.85, 0.90}},
};

// Saturated hues far from grey, ordered so that neighbours in the list differ strongly.
constexpr kivQCColour kPalette[] = {
    {0.95, 0.20, 0.20}, {0.20, 0.80, 0.30}, {0.20, 0.50, 1.00}, {0.95, 0.75, 0.10},
    {0.80, 0.30, 0.90}, {0.10, 0.85, 0.90}, {1.00, 0.50, 0.70}, {1.00, 0.55, 0.10},
    {0.55, 0.90, 0.10}, {0.45, 0.30, 1.00}, {0.90, 0.10, 0.55}, {0.10, 0.60, 0.50},
};

const HeartStructure* FindHeartStructure(short label) {
  for (const HeartStructure& h : kHeart)
    if (h.label == label) return &h;
  return nullptr;
}

}  // namespace

bool IsWholeHeartLabelSet(const std::vector<short>& labels) {
  return !labels.empty() &&
         std::all_of(labels.begin(), labels.end(), [](short l) { return FindHeartStructure(l) != nullptr; });
}

std::vector<kivQCColour> AssignLabelColours(const std::vector<short>& labels) {
  std::vector<kivQCColour> colours;
  const bool heart = IsWholeHeartLabelSet(labels);
  constexpr int nPalette = sizeof(kPalette) / sizeof(kPalette[0]);
  // The heart branch needs no null check because each label was found in the table just before.
  // The palette repeats: entry 12 gets the colour of entry 0.
  for (size_t k = 0; k < labels.size(); ++k)
    colours.push_back(heart ? FindHeartStructure(labels[k])->colour : kPalette[k % nPalette]);
  return colours;
}

std::string WholeHeartStructureName(short label) {
  const HeartStructure* h = FindHeartStructure(label);
  return h ? h->name : "";
}

kivQCColour HeatMapColour(double p) {
  p = std::clamp(p, 0.0, 1.0);
  // Red rises first, then green: dark red, red, orange, yellow; no blue, so bright tissue stays apart.
  kivQCColour c;
  // Red is full from p = 0.5 on and green sets in near 0.29, so p = 0.5 gives (1, 0.3, 0).
  c.r = std::min(1.0, 0.45 + 1.1 * p);
  c.g = std::clamp(1.4 * p - 0.4, 0.0, 1.0);
  c.b = 0.0;
  return c;
}
