// The picture of a render: input and output levels over time, and the plug-in's
// gain-reduction trace under them, drawn with cairo into a PNG file.
#pragma once

#include <string>

#include "audio_files.h"
#include "render.h"

namespace render {

// Draws into the pending file's temporary file; the caller commits it.
void writePlot(PendingFile& file, const RenderResult& result, const std::string& title);

}  // namespace render
