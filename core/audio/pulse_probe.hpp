// A look at the PulseAudio server through libpulse itself, loaded at run time.
//
// libsoundio 2.0.0 crashes (strdup of a null name on its PulseAudio thread)
// whenever it scans the devices of a server that has no default sink or no
// default source, e.g. after the only sink was unloaded. The host asks this
// probe before every scan and refuses to scan such a server.
#pragma once

#include <cstdint>

namespace vorlume::backend {

enum class PulseServerState : std::uint8_t {
    Usable,       // reachable, with a default sink and a default source
    Incomplete,   // reachable, but a scan would crash libsoundio
    Absent,       // no server here (nothing listens), or no libpulse
    Unreachable,  // a server that did not answer in time (frozen, or busy)
    Refused,      // libpulse serves nothing in this process (a child forked after
                  // the parent used it); libsoundio aborts if it tries
};

PulseServerState probe_pulse_server();

}  // namespace vorlume::backend
