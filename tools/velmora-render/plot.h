// The picture of a render: input and output levels over time, and the plug-in's
// gain-reduction trace under them, drawn with cairo into a PNG file.
#pragma once

#include <string>
#include <vector>

#include "audio_files.h"
#include "measure.h"
#include "render.h"

namespace render {

// Draws into the pending file's temporary file; the caller commits it.
void writePlot(PendingFile& file, const RenderResult& result, const std::string& title);

// The static curves: output level and gain reduction against input level, one line
// per curve.
void writeCurvePlot(PendingFile& file, const std::vector<Curve>& curves, const std::string& title);
// The step response: gain reduction against time over the whole step, and enlarged
// after the step up (attack) and after the step down (release).
void writeStepPlot(PendingFile& file, const StepResponse& step, const std::string& title);

}  // namespace render
