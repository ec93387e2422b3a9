#pragma once
// SIGINT and SIGTERM as a request to stop. The first one is only noted, for the main loop to
// see: a recording then running is finished and filed before the process exits. A second one
// ends the process at once, as it would without this; what it cuts off is recovered at the
// next launch.

namespace platform {

// Installs the handlers (again after a signal came, for the next request).
void catchStopSignals();
// The signal that asked to stop since the handlers were installed; 0 when none came.
int stopSignal();

}  // namespace platform
