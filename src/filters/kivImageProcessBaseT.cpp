/*
 * Keeps the image pointers that a filter's Run works on, so SetImages has to come before Run.
 */
#include "filters/kivImageProcessBaseT.h"

template <typename InputPixelType, typename OutputPixelType>
void kivImageProcessBaseT<InputPixelType, OutputPixelType>::SetImages(const kivImageDataT<InputPixelType>* input,
                                                                      kivImageDataT<OutputPixelType>* output) {
  // Null is stored as it comes; the entropy and Gaussian filters return false on it when run.
  m_pInput = input;
  m_pOutput = output;
}

template <typename InputPixelType, typename OutputPixelType>
const kivImageDataT<InputPixelType>* kivImageProcessBaseT<InputPixelType, OutputPixelType>::GetInput() {
  return m_pInput;
}

template <typename InputPixelType, typename OutputPixelType>
kivImageDataT<OutputPixelType>* kivImageProcessBaseT<InputPixelType, OutputPixelType>::GetOutput() {
  return m_pOutput;
}

// The template bodies are visible only here, so a filter over another pixel pair needs its own
// line to link.
template class kivImageProcessBaseT<short, float>;
template class kivImageProcessBaseT<short, short>;
