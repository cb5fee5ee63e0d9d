// A look at the PulseAudio server through libpulse itself, loaded at run time.
//
// libsoundio 2.0.0 crashes (strdup of a null name on its PulseAudio thread)
// whenever it scans the devices of a server that has no default sink or no
// default source, e.g. after the only sink was unloaded. The host asks this
// probe before every scan and refuses to scan such a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorlume::backend {

enum class PulseServerState : std::uint8_t {
    Usable,       // reachable, with a default sink and a default source
    Incomplete,   // reachable, but a scan would crash libsoundio
    Absent,       // no server here (nothing listens, the connection was refused),
                  // or no libpulse
    Unreachable,  // a server that did not answer in time (frozen, or busy), or
                  // that takes no more connections off its queue
    Refusing,     // a server that took the connection, then refused this client:
                  // at its limit of clients, or denying access
    Refused,      // libpulse serves nothing in this process (a child forked after
                  // the parent used it); libsoundio aborts if it tries
};

PulseServerState probe_pulse_server();

// Probes that the caller looks at without waiting for an answer: for a host
// that is on another back end and moves to PulseAudio once its server
// answers, after one more probe that it waits for briefly. At most one probe
// is in flight. One instance per host; used from the host's thread only.
class PulseServerWatch {
public:
    PulseServerWatch();
    ~PulseServerWatch();
    PulseServerWatch(const PulseServerWatch&) = delete;
    PulseServerWatch& operator=(const PulseServerWatch&) = delete;

    // The answer of the probe in flight, once it has one; a new probe starts
    // when none is in flight. A new probe is waited for only until libpulse's
    // connect returns, which is at once where no server listens: such an
    // answer comes back from this same call. A server that is there answers
    // a later call, however long it takes.
    std::optional<PulseServerState> poll();

    // The answer of a probe that this call starts, for a caller about to act
    // on it: what poll() hands back may be old, and the server may since
    // have lost its sink, frozen or gone. Waited for at most `bound`; past it
    // the probe is the one in flight, and a later poll() gives its answer.
    // Such a probe never counts against probe_pulse_server's limit on
    // abandoned probes. With a probe already in flight none is started, and
    // there is no answer.
    std::optional<PulseServerState> ask(std::chrono::milliseconds bound);

    // A bound for an ask() about to confirm the last answer handed back (by
    // poll() or ask()): about twice as long as that answer took to come, as
    // a server that was slow then is slow now; at least `floor`, and never
    // past the 2 s after which a probe gives up. With no answer yet, `floor`.
    std::chrono::milliseconds ask_bound(std::chrono::milliseconds floor) const;

private:
    struct Run;
    // Starts a probe and waits for its answer up to `bound`, or with
    // `until_connecting` only until it reaches a server; a probe still without
    // an answer then is the one in flight.
    std::optional<PulseServerState> start(std::chrono::milliseconds bound, bool until_connecting);
    std::shared_ptr<Run> run_;
    // How long the probe whose answer was handed back last took to give it.
    std::chrono::steady_clock::duration answered_in_{};
};

}  // namespace vorlume::backend
