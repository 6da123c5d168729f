// A shared library that is not the crash-report library: signed, it loads, but it has
// none of the handler's entry points.
extern "C" int OtherLibraryVersion() { return 1; }
