#pragma once
// Which threads the software decoder runs on. Slice threads add no delay,
// but they share out only what the stream cuts into slices: a stream coded
// as one slice a picture (as many hardware encoders make them) decodes on
// one core. Frame threads use the cores whatever the stream, at the cost of
// one frame interval of delay for each thread beyond the first. So decoding
// starts on slices and moves to frame threads once, when the decodes of a
// whole window took longer on average than the stream's frame interval:
// a machine that keeps up never pays the delay.

#include <optional>

#include "platform/dispatch/Time.h"

namespace quorvel {

class DecoderThreads {
public:
    // Decodes that make up one judgement: half a second at 60 frames.
    static constexpr int window = 30;
    // Beyond this many, more threads buy more delay than pictures.
    static constexpr int mostFrameThreads = 4;
    // Room above the bare need, for the frames that decode slower.
    static constexpr double headroom = 1.25;
    // The first decodes of a session say little (the decoder's buffers are
    // still being made, and so is the window): they are not judged.
    static constexpr int warmUp = 15;
    // Decodes enough to judge by once frames already wait too long: the
    // whole window would cost a skip to a keyframe for every few frames.
    static constexpr int fewest = 5;

    // `cores` the decoder may use.
    explicit DecoderThreads(int cores) : cores_(cores) {}

    // How long the decode of one picture (not a keyframe) took on slice threads.
    void record(Seconds decodeTime);
    // The frame threads to move to, answered once: none while slices keep
    // up, on a single core, or once the move has been made.
    std::optional<int> frameThreadsWanted(Seconds frameInterval);
    // The same judgement for a decoder whose frames already wait past the
    // bound: from the decodes of the window so far, if there are a few.
    std::optional<int> frameThreadsWantedBehind(Seconds frameInterval);

    // What `threads` frame threads cost in delay.
    static Seconds delay(int threads, Seconds frameInterval) { return (threads - 1) * frameInterval; }

private:
    std::optional<int> judge(Seconds frameInterval, int fewestDecodes);

    int cores_;
    int warmedUp_ = 0;  // decodes of the warm-up seen
    int recorded_ = 0;
    Seconds sum_ = 0;
    bool moved_ = false;
};

}  // namespace quorvel
