// SIGINT and SIGTERM ask kestrune-host to stop; every wait of the program
// ends early when they do.
#pragma once

namespace kestrune_host {

// Installs the handlers; false with errno set when that fails.
bool catch_stop_signals();
bool stop_requested();
// Waits ms milliseconds or until a stop signal; false when asked to stop.
bool wait_or_stop(int ms);

}  // namespace kestrune_host
