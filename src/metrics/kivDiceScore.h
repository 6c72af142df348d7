#pragma once

#include <vector>

template <typename T>
class kivImageDataT;

// Overlap of two label images on one grid, label by label: Dice = 2 |A and B| / (|A| + |B|).
// Used by the evaluation program, the quality-control pictures and the benchmark to score fused
// labels against a reference.
struct kivDiceScore {
  std::vector<short> labels;  // every non-zero label of either image, ascending
  std::vector<double> dice;   // one per label
  double mean = 0.0;          // over the labels above; 0 when there are none
};

// False after one "error:" line when an image is empty or the two differ in grid or orientation.
bool ComputeDiceScore(const kivImageDataT<short>* reference, const kivImageDataT<short>* test,
                      kivDiceScore* score);
