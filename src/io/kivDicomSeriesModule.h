#pragma once

// The DICOM series reader, built as a module of its own (libkiv_dicom.so) that the io library loads
// at the first series it reads: GDCM sets up its dictionaries when it is loaded, about 13 ms that
// every run would otherwise pay at start-up, DICOM or not. The interface is plain C, so the module
// needs none of the project's libraries; it prints nothing and hands its faults back as text.

extern "C" {

// One series as the module read it: LPS world (mm), x fastest; rescale slope and intercept applied.
struct kivDicomSeriesVolume {
  int size[3];
  double spacing[3];
  double origin[3];
  double direction[9];  // row-major, column j: axis j
  const float* voxels;  // size[0] * size[1] * size[2] values; not owned, lives until the volume is freed
  void* handle;         // owned by the module; kivDicomFreeSeries releases it
};

// 0 on success; otherwise a reason (no series, several with their files, the IO library's first
// line, out of memory) in error, at most errorBytes bytes with its terminating zero.
typedef int (*kivDicomReadSeriesFunction)(const char* folder, kivDicomSeriesVolume* volume, char* error,
                                          int errorBytes);
typedef void (*kivDicomFreeSeriesFunction)(kivDicomSeriesVolume* volume);
int kivDicomReadSeries(const char* folder, kivDicomSeriesVolume* volume, char* error, int errorBytes);
void kivDicomFreeSeries(kivDicomSeriesVolume* volume);
}
