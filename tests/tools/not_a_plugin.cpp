// A shared library that loads but is no VST 2 plug-in: it has no VSTPluginMain.
extern "C" __attribute__((visibility("default"))) int velmoraNotAPlugin() { return 1; }
