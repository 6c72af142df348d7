#pragma once

// The run driver of one label fusion: opens the target, reads the options and the atlases,
// runs the chosen method and writes the outputs. Returns the process exit code (0 or 1).
int RunLabelFusion(int argc, char** argv);
