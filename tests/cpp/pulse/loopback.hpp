// Compares a recording of the null sink's monitor with what was played into
// the sink. A starved playback client makes the sound server play silence for
// whole periods and drop the late samples to keep in sync: real-time audio on
// a busy machine, not a fault of ours. The comparison lets that through and
// nothing else.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace vorlume::testing {

// Frames the server replaces with silence at a time (10 ms at 48 kHz).
inline constexpr std::size_t kServerPeriod = 480;

// heard[at, at + count) == played[start, start + count).
struct Piece {
    std::size_t at, start, count;
};

struct Pieces {
    std::vector<Piece> found;
    std::string fault;  // empty when the recording is what `pieces` allows

    std::size_t heard() const {
        std::size_t n = 0;
        for (const Piece& p : found) n += p.count;
        return n;
    }
    bool reaches_end(std::size_t played) const {
        return !found.empty() && found.back().start + found.back().count == played;
    }
};

// The recording, cut at its silent samples, must be bit-exact pieces of
// `played` (which holds no zero), each after the one before. Silence inside
// it either delays the signal (it goes on where it stopped) or is what a
// starved server leaves: at least `period` samples, standing in for no more
// played samples than it lasts.
inline Pieces pieces(std::span<const float> heard, std::span<const float> played,
                     std::size_t period = kServerPeriod) {
    Pieces r;
    if (auto z = std::find(played.begin(), played.end(), 0.0f); z != played.end()) {
        r.fault = "the played signal is silent at " + std::to_string(z - played.begin());
        return r;
    }
    std::size_t end = 0, i = 0;
    while (i < heard.size()) {
        if (heard[i] == 0.0f) {
            ++i;
            continue;
        }
        std::size_t stop = i;
        while (stop < heard.size() && heard[stop] != 0.0f) ++stop;
        const std::span<const float> run = heard.subspan(i, stop - i);
        auto at = played.begin() + static_cast<std::ptrdiff_t>(end);
        at = std::search(at, played.end(), run.begin(), run.end());
        if (at == played.end()) {
            r.fault = "heard samples " + std::to_string(i) + ".." + std::to_string(stop) +
                      " are no piece of the played signal after its sample " + std::to_string(end);
            return r;
        }
        const auto start = static_cast<std::size_t>(at - played.begin());
        if (!r.found.empty()) {
            const std::size_t gap = i - r.found.back().at - r.found.back().count;
            if (start != end && (gap < period || start - end > gap)) {
                r.fault = std::to_string(gap) + " silent samples at " + std::to_string(i - gap) +
                          " stand for played samples " + std::to_string(end) + ".." + std::to_string(start);
                return r;
            }
        }
        r.found.push_back({i, start, run.size()});
        end = start + run.size();
        i = stop;
    }
    return r;
}

// Whether the recording has all it will get of `played`: its end, or `quiet`
// silent samples (a second at 48 kHz, far more than a starved server leaves
// out at once) after the last piece.
inline bool settled(std::span<const float> heard, std::span<const float> played, std::size_t quiet = 48000) {
    const Pieces p = pieces(heard, played);
    if (!p.fault.empty() || p.reaches_end(played.size())) return true;
    return !p.found.empty() && heard.size() - p.found.back().at - p.found.back().count >= quiet;
}

// `heard` carries `played` as `pieces` allows, at least `share` of it and,
// with `end`, its last sample.
inline ::testing::AssertionResult carries(std::span<const float> heard, std::span<const float> played,
                                          double share = 0.5, bool end = false) {
    const Pieces p = pieces(heard, played);
    if (!p.fault.empty()) return ::testing::AssertionFailure() << p.fault;
    if (static_cast<double>(p.heard()) < share * static_cast<double>(played.size()))
        return ::testing::AssertionFailure() << p.heard() << " of " << played.size() << " samples heard";
    if (end && !p.reaches_end(played.size())) return ::testing::AssertionFailure() << "the end was cut off";
    return ::testing::AssertionSuccess();
}

}  // namespace vorlume::testing
