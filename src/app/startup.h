#pragma once

namespace kestrava::app {

// The whole program: options, hardware bring-up in its fixed order (motor,
// signal watcher, angle sensor), then the console calibration or the service.
// Returns only through _Exit or a fatal line; the int is for main's sake.
int Main(int argc, char** argv);

}  // namespace kestrava::app
