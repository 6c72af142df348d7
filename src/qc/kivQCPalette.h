#pragma once

#include <string>
#include <vector>

// Colours and names of the labels in the quality-control pictures. The whole-heart labels keep
// one fixed colour each, so pictures of different targets compare at a glance; other label sets
// take the palette in ascending label order.

struct kivQCColour {
  double r = 0, g = 0, b = 0;  // 0 to 1
};

// One colour per label of the ascending list, distinct for up to the palette's 12 entries.
std::vector<kivQCColour> AssignLabelColours(const std::vector<short>& labels);

// True when every label lies in the whole-heart set 205, 420, 500, 550, 600, 820, 850.
bool IsWholeHeartLabelSet(const std::vector<short>& labels);

// Structure name of a whole-heart label; empty for any other value.
std::string WholeHeartStructureName(short label);

// Heat-map colour of a probability in [0, 1]: dark red through red and orange to yellow.
kivQCColour HeatMapColour(double p);
