/*
 * Pins down the value types that audio is described with: which formats are valid and what follows
 * from them, how a buffer lays out its memory, and how host times and sample positions convert
 * into each other. Buffers take their layout from the format: an interleaved one keeps all
 * channels in a single block, any other has a block per channel. The expected byte counts and
 * times are worked out by hand, so the tests fix the arithmetic as well as the interface.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/avfoundation/AVAudioFormat.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/avfoundation/AVAudioTime.h"

using av::AVAudioCommonFormat;
using av::AVAudioFormat;
using av::AVAudioPCMBuffer;
using av::AVAudioTime;

TEST(AVAudioFormat, StandardFormatIsFloatNonInterleaved) {
    AVAudioFormat f(48000, 2);
    EXPECT_EQ(f.sampleRate(), 48000);
    EXPECT_EQ(f.channelCount(), 2u);
    EXPECT_EQ(f.commonFormat(), AVAudioCommonFormat::AVAudioPCMFormatFloat32);
    EXPECT_FALSE(f.isInterleaved());
    EXPECT_TRUE(f.isStandard());
    EXPECT_TRUE(f.isValid());
    EXPECT_EQ(f.description(), "<AVAudioFormat: 2 ch, 48000 Hz, Float32, non-inter>");
    EXPECT_EQ(f, AVAudioFormat::standardFormat(48000, 2));
    EXPECT_NE(f, AVAudioFormat(44100, 2));
}

TEST(AVAudioFormat, PropertiesTable) {
    // bytesPerFrame counts one buffer, not the whole format: two interleaved Int16 channels give 2
    // * 2 = 4 in one buffer, while two separate Int32 channels give 4 in each of two. Invalid
    // formats still answer these questions, so the table lists their values too.
    struct Case {
        AVAudioFormat format;
        bool valid, standard;
        std::uint32_t bytesPerFrame, buffers;
        const char* description;
    };
    const Case cases[] = {
        {{AVAudioCommonFormat::AVAudioPCMFormatInt16, 44100, 2, true}, true, false, 4, 1,
         "<AVAudioFormat: 2 ch, 44100 Hz, Int16, inter>"},
        {{AVAudioCommonFormat::AVAudioPCMFormatFloat64, 96000, 1, false}, true, false, 8, 1,
         "<AVAudioFormat: 1 ch, 96000 Hz, Float64>"},
        // One channel is never interleaved, so these two are the same format.
        {{AVAudioCommonFormat::AVAudioPCMFormatFloat32, 22050.5, 1, true}, true, true, 4, 1,
         "<AVAudioFormat: 1 ch, 22050.5 Hz, Float32>"},
        {{AVAudioCommonFormat::AVAudioPCMFormatInt32, 48000, 2, false}, true, false, 4, 2,
         "<AVAudioFormat: 2 ch, 48000 Hz, Int32, non-inter>"},
        {{48000, 0}, false, false, 4, 0, nullptr},
        {{0, 2}, false, false, 4, 2, nullptr},
        {{NAN, 2}, false, false, 4, 2, nullptr},
        {{-44100, 2}, false, false, 4, 2, nullptr},
        {{AVAudioCommonFormat::AVAudioOtherFormat, 48000, 2, false}, false, false, 0, 2, nullptr},
        {AVAudioFormat(), false, false, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // description is called for the invalid formats as well, so it has to cope with them; a
        // null in the table only means that the text is not compared.
        SCOPED_TRACE(c.format.description());
        EXPECT_EQ(c.format.isValid(), c.valid);
        EXPECT_EQ(c.format.isStandard(), c.standard);
        EXPECT_EQ(c.format.bytesPerFrame(), c.bytesPerFrame);
        EXPECT_EQ(c.format.bufferCount(), c.buffers);
        if (c.description != nullptr) {
            EXPECT_EQ(c.format.description(), c.description);
        }
    }
    EXPECT_EQ(AVAudioFormat(AVAudioCommonFormat::AVAudioPCMFormatFloat32, 8000, 1, true), AVAudioFormat(8000, 1));
}

// Refusal is a null pointer. In the last case a frame takes 8 * 8 = 64 bytes, and 0x10000000
// frames make 2^34 bytes. Cut to 32 bits that would be 0, so the size has to be checked before it
// is narrowed.
TEST(AVAudioPCMBuffer, RefusesWhatCannotBeBuilt) {
    EXPECT_EQ(AVAudioPCMBuffer::create(AVAudioFormat(48000, 2), 0), nullptr);
    EXPECT_EQ(AVAudioPCMBuffer::create(AVAudioFormat(48000, 0), 512), nullptr);
    EXPECT_EQ(AVAudioPCMBuffer::create(AVAudioFormat(0, 2), 512), nullptr);
    // Three separate channel buffers do not fit a buffer list; interleaved they do.
    EXPECT_EQ(AVAudioPCMBuffer::create(AVAudioFormat(48000, 3), 512), nullptr);
    EXPECT_NE(AVAudioPCMBuffer::create({AVAudioCommonFormat::AVAudioPCMFormatFloat32, 48000, 3, true}, 512), nullptr);
    // A byte size beyond the list's 32-bit fields.
    EXPECT_EQ(AVAudioPCMBuffer::create({AVAudioCommonFormat::AVAudioPCMFormatFloat64, 48000, 8, true}, 0x10000000u),
              nullptr);
}

TEST(AVAudioPCMBuffer, NonInterleavedFloatBuffersAndList) {
    auto buffer = AVAudioPCMBuffer::create(AVAudioFormat(48000, 2), 100);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->frameCapacity(), 100u);
    // A new buffer has room for 100 frames but holds none until a length is set.
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(buffer->stride(), 1u);
    ASSERT_NE(buffer->floatChannelData(), nullptr);
    // The accessor for another sample type gives null, so callers can tell the type by which one
    // answers.
    EXPECT_EQ(buffer->int16ChannelData(), nullptr);
    float* left = buffer->floatChannelData()[0];
    float* right = buffer->floatChannelData()[1];
    // The first channel starts on a 64-byte boundary, more than a plain float array promises.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(left) % 64, 0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(left[i] + right[i], 0.0f);
    left[99] = 1.0f;
    right[99] = -1.0f;  // the last frame of each channel is writable without touching the other

    // Taken once and read again after each change below, so the buffer has to update its list in
    // place and not build a new one.
    const au::AudioBufferList* list = buffer->audioBufferList();
    ASSERT_EQ(list->mNumberBuffers, 2u);
    EXPECT_EQ(list->mBuffers[0].mData, left);
    EXPECT_EQ(list->mBuffers[1].mData, right);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 1u);
    EXPECT_EQ(left[99], 1.0f);

    buffer->setFrameLength(60);
    // 60 frames of four bytes; each buffer holds one channel, so the channel count does not enter.
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 240u);
    EXPECT_EQ(list->mBuffers[1].mDataByteSize, 240u);
    // A length beyond the capacity is cut to the capacity instead of being refused.
    buffer->setFrameLength(1000);
    EXPECT_EQ(buffer->frameLength(), 100u);

    // A render call may re-point the list; reset points it back.
    float other[4];
    buffer->mutableAudioBufferList()->mBuffers[0].mData = other;
    buffer->resetBufferList();
    EXPECT_EQ(list->mBuffers[0].mData, left);
    // The byte size follows the current length, cut to 100 frames above: 100 * 4.
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 400u);

    buffer->clear();
    EXPECT_EQ(left[99], 0.0f);
    EXPECT_EQ(right[99], 0.0f);
}

TEST(AVAudioPCMBuffer, InterleavedInt16HasOneBuffer) {
    auto buffer = AVAudioPCMBuffer::create({AVAudioCommonFormat::AVAudioPCMFormatInt16, 44100, 2, true}, 10);
    ASSERT_NE(buffer, nullptr);
    // The step from one frame to the next within a channel. With interleaved stereo, channel 1 of
    // frame 9 is at 9 * 2 + 1 = 19, the index written below.
    EXPECT_EQ(buffer->stride(), 2u);
    EXPECT_EQ(buffer->floatChannelData(), nullptr);
    ASSERT_NE(buffer->int16ChannelData(), nullptr);
    buffer->setFrameLength(10);
    const au::AudioBufferList* list = buffer->audioBufferList();
    ASSERT_EQ(list->mNumberBuffers, 1u);
    EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
    // One buffer carries both channels: 10 frames * 2 channels * 2 bytes.
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 40u);
    buffer->int16ChannelData()[0][19] = 7;  // last sample of the last frame
    EXPECT_EQ(static_cast<std::int16_t*>(list->mBuffers[0].mData)[19], 7);
}

TEST(AVAudioTime, TimeStampRoundTrip) {
    AVAudioTime t(std::uint64_t{5'000'000'000}, 48000, 48000.0);
    EXPECT_TRUE(t.isHostTimeValid());
    EXPECT_TRUE(t.isSampleTimeValid());
    au::AudioTimeStamp ts = t.audioTimeStamp();
    EXPECT_EQ(ts.mSampleTime, 48000.0);
    EXPECT_EQ(ts.mHostTime, 5'000'000'000u);
    // The time stamp does not carry the sample rate, so it has to be given again on the way back.
    AVAudioTime back(ts, 48000);
    EXPECT_EQ(back.sampleTime(), 48000);
    EXPECT_EQ(back.hostTime(), 5'000'000'000u);

    au::AudioTimeStamp sampleOnly;
    sampleOnly.mSampleTime = 512;
    // Not zero on purpose: if the flags were disregarded, 99 would show up in the last check.
    sampleOnly.mHostTime = 99;  // not flagged valid: ignored
    sampleOnly.mFlags = au::kAudioTimeStampSampleTimeValid;
    AVAudioTime s(sampleOnly, 44100);
    EXPECT_TRUE(s.isSampleTimeValid());
    EXPECT_FALSE(s.isHostTimeValid());
    EXPECT_EQ(s.hostTime(), 0u);
}

// The side that is missing is filled in from its distance to the anchor, so the anchor needs both
// a host time and a sample time. Host times count nanoseconds here, so 24000 samples at 48000 Hz
// add 500'000'000.
TEST(AVAudioTime, ExtrapolatesFromAnchor) {
    const AVAudioTime anchor(std::uint64_t{1'000'000'000}, 48000, 48000.0);  // host 1 s, sample 48000
    // Sample time only: 24000 samples later is 0.5 s later.
    auto a = AVAudioTime(av::AVAudioFramePosition{72000}, 48000.0).extrapolateTimeFromAnchor(anchor);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->hostTime(), 1'500'000'000u);
    // Host time only: 0.25 s later is 12000 samples later.
    auto b = AVAudioTime(std::uint64_t{1'250'000'000}).extrapolateTimeFromAnchor(anchor);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->sampleTime(), 60000);
    // The time had no rate of its own, so it takes over the anchor's.
    EXPECT_EQ(b->sampleRate(), 48000.0);
    // At another rate the anchor's position is converted first: 0.5 s after it at 96 kHz.
    auto c = AVAudioTime(av::AVAudioFramePosition{96000 + 48000}, 96000.0).extrapolateTimeFromAnchor(anchor);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->hostTime(), 1'500'000'000u);
    // An anchor without both times gives nothing.
    EXPECT_FALSE(AVAudioTime(std::uint64_t{5}).extrapolateTimeFromAnchor(AVAudioTime(std::uint64_t{1})).has_value());
    EXPECT_EQ(AVAudioTime::hostTimeForSeconds(1.5), 1'500'000'000u);
    EXPECT_DOUBLE_EQ(AVAudioTime::secondsForHostTime(250'000'000), 0.25);
}
