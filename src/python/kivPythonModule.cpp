// The compiled part of the Python package: the fusion request, the majority vote and the Dice score
// of the libraries on images given as file names or as (name, NIfTI header, stored voxels). The
// package's Python layer turns paths, nibabel images and numpy arrays into these and the results
// into numpy arrays and nibabel images.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/kivFusionRequest.h"
#include "fusion/kivMapsLabelFusion.h"
#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "io/kivNiftiImageIO.h"
#include "metrics/kivDiceScore.h"
#include "util/kivCallContext.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace py = pybind11;

namespace {

// One image as the Python layer hands it over: a file, or a header with its voxels in memory.
struct ImageArg {
  std::string name;  // the file, or how the messages name the image in memory
  bool inMemory = false;
  py::bytes header;
  py::buffer elements;
};

ImageArg ToImageArg(const py::handle& object) {
  ImageArg arg;
  if (py::isinstance<py::str>(object)) {
    arg.name = object.cast<std::string>();
    return arg;
  }
  const py::tuple t = object.cast<py::tuple>();
  if (t.size() != 3) throw py::value_error("an image is a file name or (name, header, voxels)");
  arg.name = t[0].cast<std::string>();
  arg.inMemory = true;
  arg.header = t[1].cast<py::bytes>();
  arg.elements = t[2].cast<py::buffer>();
  return arg;
}

std::vector<ImageArg> ToImageArgs(const py::sequence& list) {
  std::vector<ImageArg> args;
  for (const py::handle& item : list) args.push_back(ToImageArg(item));
  return args;
}

// The raw pointers of an in-memory image, taken while the interpreter lock is held.
struct RawImage {
  std::string name;
  std::string header;
  const void* elements = nullptr;
  std::size_t bytes = 0;
  py::buffer_info info;  // keeps the buffer exported until the conversion is done
};

RawImage ToRaw(const ImageArg& arg) {
  RawImage raw;
  raw.name = arg.name;
  if (!arg.inMemory) return raw;
  raw.header = arg.header;
  raw.info = arg.elements.request();
  raw.elements = raw.info.ptr;
  raw.bytes = static_cast<std::size_t>(raw.info.size) * static_cast<std::size_t>(raw.info.itemsize);
  return raw;
}

// Converts an in-memory image into volume (the one conversion rule of the file readers).
bool ConvertRaw(const RawImage& raw, kivVoxelRole role, kivImageDataT<short>* volume) {
  if (raw.header.size() < 348) return PrintError("image ", raw.name, ": the NIfTI header is shorter than 348 bytes");
  return ReadNiftiImageFromMemory(volume, raw.name, raw.header.data(), raw.elements, raw.bytes, role);
}

// Messages of one call, kept to hand back to Python once the call is over.
struct Messages {
  std::mutex lock;
  std::string out;
  std::string err;
};

void InstallSink(kivCallContext* context, Messages* messages) {
  context->sink = [messages](bool toStderr, const std::string& text) {
    std::lock_guard<std::mutex> guard(messages->lock);
    (toStderr ? messages->err : messages->out) += text;
  };
}

// The volume as a numpy array (x fastest: Fortran order) that owns it; no copy.
template <typename T>
py::array ToArray(std::unique_ptr<kivImageDataT<T>> volume) {
  int n[4];
  volume->GetImageSize(n[0], n[1], n[2], n[3]);
  const int dims = std::max(1, std::min(volume->GetDimension(), 4));
  std::vector<py::ssize_t> shape, strides;
  py::ssize_t stride = sizeof(T);
  for (int k = 0; k < dims; ++k) {
    shape.push_back(n[k]);
    strides.push_back(stride);
    stride *= n[k];
  }
  T* data = volume->GetImageData();
  kivImageDataT<T>* owner = volume.release();
  py::capsule release(owner, [](void* p) { delete static_cast<kivImageDataT<T>*>(p); });
  return py::array(py::dtype::of<T>(), shape, strides, data, release);
}

py::dict RunFusionCall(const py::handle& target, const py::sequence& images, const py::sequence& labels,
                       const std::vector<std::string>& options, int threads, std::optional<std::uint64_t> seed,
                       bool posteriors, int verbosity) {
  const ImageArg targetArg = ToImageArg(target);
  const std::vector<ImageArg> imageArgs = ToImageArgs(images);
  const std::vector<ImageArg> labelArgs = ToImageArgs(labels);
  if (imageArgs.size() != labelArgs.size())
    throw py::value_error(std::to_string(imageArgs.size()) + " atlas images but " + std::to_string(labelArgs.size()) +
                          " atlas label images");
  const RawImage rawTarget = ToRaw(targetArg);
  std::vector<RawImage> rawImages, rawLabels;
  for (const ImageArg& a : imageArgs) rawImages.push_back(ToRaw(a));
  for (const ImageArg& a : labelArgs) rawLabels.push_back(ToRaw(a));

  kivFusionRequest request;
  request.strTarget = rawTarget.name;
  const std::size_t n = rawImages.size();
  for (std::size_t a = 0; a < n; ++a) {
    request.atlasImages.push_back({rawImages[a].name, static_cast<int>(a) + 1});
    request.atlasLabels.push_back({rawLabels[a].name, static_cast<int>(a) + 1});
  }
  request.options = options;
  request.iThreads = threads > 0 ? threads : -1;
  request.bSeed = seed.has_value();
  request.iSeed = seed.value_or(0);
  request.bPosteriors = posteriors;
  request.iVerbosity = verbosity;
  Messages messages;
  request.messageSink = [&messages](bool toStderr, const std::string& text) {
    std::lock_guard<std::mutex> guard(messages.lock);
    (toStderr ? messages.err : messages.out) += text;
  };
  kivFusionResult result;
  {
    py::gil_scoped_release unlocked;
    // The in-memory images are converted within the call's context: its verbosity and messages.
    kivCallContext context;
    context.iVerbosity = verbosity;
    context.iThreads = threads > 0 ? threads : 0;
    InstallSink(&context, &messages);
    bool converted = true;
    {
      kivCallContextScope scope(&context);
      if (!rawTarget.header.empty()) {
        request.target.reset(new kivImageDataT<short>);
        converted = ConvertRaw(rawTarget, kivVoxelRole::Intensity, request.target.get());
      }
      request.atlasImageVolumes.reset(new kivImageDataT<short>[n]);
      request.atlasLabelVolumes.reset(new kivImageDataT<short>[n]);
      for (std::size_t a = 0; a < n && converted; ++a) {
        if (!rawImages[a].header.empty())
          converted = ConvertRaw(rawImages[a], kivVoxelRole::Intensity, &request.atlasImageVolumes[a]);
        if (converted && !rawLabels[a].header.empty())
          converted = ConvertRaw(rawLabels[a], kivVoxelRole::Label, &request.atlasLabelVolumes[a]);
      }
    }
    if (converted) {
      RunFusion(std::move(request), &result);
    } else {
      result.bOk = false;
    }
  }
  py::dict d;
  d["out"] = messages.out;
  d["err"] = messages.err;
  d["ok"] = result.bOk;
  std::string error = result.strError;
  if (!result.bOk && error.empty()) {
    const std::size_t at = messages.err.find("error: ");
    error = at == std::string::npos ? "label fusion failed" : messages.err.substr(at + 7, messages.err.find('\n', at) - at - 7);
  }
  d["error"] = error;
  d["labels"] = result.labels && result.bOk ? py::object(ToArray(std::move(result.labels))) : py::object(py::none());
  py::list kept;
  for (std::size_t k = 0; k < result.posteriors.size(); ++k)
    kept.append(py::make_tuple(result.posteriorLabels[k], ToArray(std::move(result.posteriors[k]))));
  d["posteriors"] = kept;
  return d;
}

// Opens or converts one image within the calling context; false after its "error:" line.
bool LoadImage(const RawImage& raw, kivVoxelRole role, kivImageDataT<short>* volume) {
  if (!raw.header.empty()) return ConvertRaw(raw, role, volume);
  if (!OpenImageFile(volume, raw.name, role)) return PrintError("cannot open image ", raw.name);
  return true;
}

py::dict MajorityVoteCall(const py::sequence& labels, std::optional<std::uint64_t> seed, int threads) {
  const std::vector<ImageArg> args = ToImageArgs(labels);
  std::vector<RawImage> raws;
  for (const ImageArg& a : args) raws.push_back(ToRaw(a));
  Messages messages;
  std::unique_ptr<kivImageDataT<short>> vote(new kivImageDataT<short>);
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    kivCallContext context;
    context.iVerbosity = 0;
    context.iThreads = threads > 0 ? threads : 0;
    InstallSink(&context, &messages);
    kivCallContextScope scope(&context);
    const int n = static_cast<int>(raws.size());
    std::unique_ptr<kivImageDataT<short>[]> volumes(new kivImageDataT<short>[std::max(n, 1)]);
    if (n < 2) ok = PrintError("the majority vote needs at least two atlases");
    for (int a = 0; a < n && ok; ++a) ok = LoadImage(raws[a], kivVoxelRole::Label, &volumes[a]);
    for (int a = 1; a < n && ok; ++a)
      if (!volumes[0].IsSameGrid(&volumes[a])) ok = PrintError("atlas label image ", a + 1, " is not on the grid of the first");
    // The vote takes the first atlas's grid and header.
    if (ok) ok = vote->CopyFrom(&volumes[0]);
    kivMapsLabelFusion voter;
    if (seed) voter.SetTieBreakSeed(*seed);
    if (ok && !voter.ComputeMajorityVoteLabel(vote.get(), n, volumes.get()))
      ok = PrintError("majority vote of ", n, " atlases failed");
  }
  py::dict d;
  d["ok"] = ok;
  d["err"] = messages.err;
  d["labels"] = ok ? py::object(ToArray(std::move(vote))) : py::object(py::none());
  return d;
}

py::dict DiceCall(const py::handle& reference, const py::handle& test) {
  const RawImage raws[2] = {ToRaw(ToImageArg(reference)), ToRaw(ToImageArg(test))};
  Messages messages;
  kivDiceScore score;
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    kivCallContext context;
    context.iVerbosity = 0;
    InstallSink(&context, &messages);
    kivCallContextScope scope(&context);
    kivImageDataT<short> volumes[2];
    ok = LoadImage(raws[0], kivVoxelRole::Label, &volumes[0]) && LoadImage(raws[1], kivVoxelRole::Label, &volumes[1]) &&
         ComputeDiceScore(&volumes[0], &volumes[1], &score);
  }
  py::dict d;
  d["ok"] = ok;
  d["err"] = messages.err;
  d["labels"] = score.labels;
  d["dice"] = score.dice;
  d["mean"] = score.mean;
  return d;
}

}  // namespace

PYBIND11_MODULE(_vozodudovudi, m) {
  m.doc() = "Compiled core of the vozodudovudi package; use the functions of the package itself.";
  m.def("run_fusion", &RunFusionCall, py::arg("target"), py::arg("atlas_images"), py::arg("atlas_labels"),
        py::arg("options"), py::arg("threads"), py::arg("seed"), py::arg("posteriors"), py::arg("verbosity"));
  m.def("majority_vote", &MajorityVoteCall, py::arg("atlas_labels"), py::arg("seed"), py::arg("threads"));
  m.def("dice", &DiceCall, py::arg("reference"), py::arg("test"));
}
