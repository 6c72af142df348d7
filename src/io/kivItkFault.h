#pragma once

#include <itkMacro.h>

#include <string>

// The first line of an ITK exception's description, which often runs over several: the reason in
// the one error line of a failed read or write (the io library's and the DICOM module's).
inline std::string FirstLineOfItkFault(const itk::ExceptionObject& e) {
  std::string text = e.GetDescription();
  const std::string::size_type end = text.find('\n');
  if (end != std::string::npos) text.erase(end);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text.empty() ? std::string("the image IO library failed") : text;
}
