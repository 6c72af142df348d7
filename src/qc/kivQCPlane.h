#pragma once

class kivImageInfo;

// For each world axis (NIfTI's: +x toward the patient's right, +y anterior, +z superior) the grid
// axis pointing closest to it and whether it points the same way. Largest direction cosine first,
// so an oblique grid still gets three distinct axes. False without a usable direction matrix.
bool MatchGridToWorld(const kivImageInfo* info, int gridOfWorld[3], bool positive[3]);

// One of the three viewing planes of a volume, as a radiology viewer shows it: axial seen from the
// feet and coronal from the front (patient's right on the picture's left), sagittal with anterior
// on the left; superior and anterior at the top. Maps picture columns and rows to grid axes from
// the grid-to-world matrix, so the picture does not depend on the voxel order of the file.
// Oblique grids take the grid axis closest to each world axis. Owns nothing; copyable.
class kivQCPlane {
 public:
  enum Plane { kAxial = 0, kCoronal = 1, kSagittal = 2 };

  // False when info has no usable direction matrix.
  bool Configure(const kivImageInfo* info, Plane plane);

  Plane GetPlane() const { return m_Plane; }
  // Grid axes (0 x, 1 y, 2 z) along the picture's columns, rows and the slice normal.
  int GetColumnAxis() const { return m_iColumnAxis; }
  int GetRowAxis() const { return m_iRowAxis; }
  int GetSliceAxis() const { return m_iSliceAxis; }
  // World axis along the slice normal: z for axial, y for coronal, x for sagittal.
  int GetSliceWorldAxis() const;
  // Whether the slice axis's grid index grows toward the world axis's positive end.
  bool IsSliceAxisPositive() const { return m_bSlicePositive; }
  // Voxels across and down the picture, and their sizes in mm.
  int GetColumns() const { return m_iColumns; }
  int GetRows() const { return m_iRows; }
  float GetColumnSpacing() const { return m_fColumnSpacing; }
  float GetRowSpacing() const { return m_fRowSpacing; }
  int GetSlices() const { return m_iSlices; }
  // Grid coordinate (voxels) of picture column c, row r on slice s.
  void GridIndex(int c, int r, int s, int grid[3]) const;
  // Slice index and picture column/row of a grid voxel.
  void PictureIndex(const int grid[3], int* c, int* r, int* s) const;
  // Letters of the patient directions at the picture's left, right, top and bottom edges.
  const char* EdgeLetters() const;

 private:
  Plane m_Plane = kAxial;
  int m_iColumnAxis = 0;
  int m_iRowAxis = 1;
  int m_iSliceAxis = 2;
  bool m_bColumnFlip = false;  // columns run against the grid axis
  bool m_bRowFlip = false;
  bool m_bSlicePositive = true;
  int m_iColumns = 0;
  int m_iRows = 0;
  int m_iSlices = 0;
  float m_fColumnSpacing = 1.f;  // mm
  float m_fRowSpacing = 1.f;     // mm
};
