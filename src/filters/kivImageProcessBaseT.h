#pragma once

#include "image/kivImageDataT.h"

// Base of the image filters: an input and an output volume, both owned by the caller, and Run.
// The process never allocates, frees or keeps its images.
template <typename InputPixelType, typename OutputPixelType>
class kivImageProcessBaseT {
 public:
  kivImageProcessBaseT() = default;
  kivImageProcessBaseT(const kivImageProcessBaseT&) = delete;
  kivImageProcessBaseT& operator=(const kivImageProcessBaseT&) = delete;

  virtual ~kivImageProcessBaseT() = default;
  virtual bool Run() = 0;
  virtual void SetImages(const kivImageDataT<InputPixelType>* input, kivImageDataT<OutputPixelType>* output);
  virtual const kivImageDataT<InputPixelType>* GetInput();
  virtual kivImageDataT<OutputPixelType>* GetOutput();

 protected:
  const kivImageDataT<InputPixelType>* m_pInput = nullptr;  // read only, not owned
  kivImageDataT<OutputPixelType>* m_pOutput = nullptr;  // not owned
};
