#pragma once

// The run driver of one label fusion: opens the target, reads the options and the atlases,
// runs the chosen method and writes the outputs.

// The command-line run: argv read into a request, its messages printed as they come. Returns the
// process exit code (0 or 1).
int RunLabelFusion(int argc, char** argv);

struct kivFusionRequest;
struct kivFusionResult;
// The steps of RunFusion within its call context; false after the "error:" line of the failure.
bool RunFusionSteps(kivFusionRequest* request, kivFusionResult* result);

struct FusionRunSettings;
class kivMapsLabelFusionPatchSearch;
template <typename T>
class kivImageDataT;

// Hands the run settings, the target and the atlas arrays (not owned) to the fusion object.
void ConfigureFusion(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s, int nAtlas,
                     const kivImageDataT<short>* target, kivImageDataT<short>* images,
                     kivImageDataT<short>* labels);
// Runs the method the settings name, with its fixed constants; with several patch radii, one
// fusion per radius and a decision on their mean posteriors. The results stay in fusion.
bool RunFusionMethod(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s);
