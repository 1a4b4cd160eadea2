// The whole life of tovmira-tray: command line, single instance, toolkit, workers, menu, icon
// and the event loop.
#pragma once

namespace tovmira {

int tray_main(int argc, char** argv);

}  // namespace tovmira
