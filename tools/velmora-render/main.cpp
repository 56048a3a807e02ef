// velmora-render: renders audio files through a VST 2 plug-in (see --help).
#include "commands.h"

int main(int argc, char** argv) { return render::runCommandLine(argc, argv); }
