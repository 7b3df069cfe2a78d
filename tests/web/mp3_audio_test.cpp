// Per-pin audio of the MP3 output: samples per frame at every rate, block
// buffering, and independent encoder state per pin.
#include "io/web/mp3/mp3_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/logger.h"
#include "tests/web/web_test_util.h"

namespace {

// The frame is on the heap because it holds its metadata slots and audio inline, and one slot's
// payload alone is 4,096 bytes. Zeroing leaves no slot marked as a sample count until a test marks
// one.
std::unique_ptr<matrix_frame> fresh_frame() {
    auto f = std::make_unique<matrix_frame>();
    memset(f.get(), 0, sizeof(matrix_frame));
    return f;
}

// Without a carry the fallback is 48000 x den / num, rounded down: 30000/1001 gives 1601.6 and so
// 1,601. A count in the metadata wins if it is a positive number. "abc" and "-3" fall back to the
// rate, and "5000" is cut to MATRIX_AUDIO_SAMPLES, as is the 48,000 of a 1 fps matrix. A zero
// numerator gives 0 samples instead of a division by zero.
TEST(Mp3FrameSamples, MetadataFirstThenTheFrameRate) {
    struct {
        int num, den;
        const char *meta; // null: no slot
        int expect;
    } cases[] = {
        {25, 1, nullptr, 1920},
        {50, 1, nullptr, 960},
        {30000, 1001, nullptr, 1601},
        {60000, 1001, nullptr, 800},
        {24000, 1001, nullptr, 2002},
        {24, 1, nullptr, 2000},
        {30000, 1001, "1602", 1602},
        {25, 1, "abc", 1920},
        {25, 1, "5000", MATRIX_AUDIO_SAMPLES},
        {25, 1, "-3", 1920},
        {0, 1, nullptr, 0},
        {1, 1, nullptr, MATRIX_AUDIO_SAMPLES},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.num << "/" << k.den << " " << (k.meta ? k.meta : "-"));
        auto f = fresh_frame();
        // A timecode in the first slot makes the lookup go by slot type. Taking the first slot
        // blindly would read "1:2:3:4" as a number.
        f->meta[0].type = MATRIX_META_TC;
        strcpy(f->meta[0].data, "1:2:3:4");
        if (k.meta) {
            f->meta[3].type = MATRIX_META_AUDIO_SAMPLES;
            strcpy(f->meta[3].data, k.meta);
        }
        EXPECT_EQ(mp3_frame_samples(k.num, k.den, f.get()), k.expect);
    }
    // A 4,096-byte payload without a terminator is read within its slot.
    auto f = fresh_frame();
    f->meta[31].type = MATRIX_META_AUDIO_SAMPLES;
    memset(f->meta[31].data, '7', MATRIX_META_DATA_LEN);
    EXPECT_EQ(mp3_frame_samples(25, 1, f.get()), MATRIX_AUDIO_SAMPLES);
}

// The fallback count carries its remainder: 1,601/1,602 at 30000/1001 and
// 800/801 at 60000/1001, every sample of the rate over a whole cycle.
TEST(Mp3FrameSamples, FallbackCadenceCarriesTheRemainder) {
    // At 30000/1001 a frame lasts 48,048,000 / 30,000 samples, which is 1,601 with 18,000 left
    // over. Adding that to the next frame gives 48,066,000 / 30,000, so 1,602 with 6,000 left. The
    // remainders go on as 24,000, 12,000 and 0, which closes the cycle after five frames and 8,008
    // samples.
    struct {
        int num, den;
        std::vector<int> cycle;
    } cases[] = {
        {30000, 1001, {1601, 1602, 1601, 1602, 1602}},
        {60000, 1001, {800, 801, 801, 801, 801}},
        {25, 1, {1920}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.num << "/" << k.den);
        auto f = fresh_frame();
        int64_t carry = 0, total = 0;
        const int cycles = 600;
        for (int c = 0; c < cycles; c++)
            for (size_t i = 0; i < k.cycle.size(); i++) {
                const int n = mp3_frame_samples(k.num, k.den, f.get(), &carry);
                if (c == 0) {
                    EXPECT_EQ(n, k.cycle[i]) << "frame " << i;
                }
                total += n;
            }
        const int64_t frames = int64_t(cycles) * int64_t(k.cycle.size());
        // Multiplying both sides out keeps the comparison in exact integers. At 30000/1001 there
        // are 3,000 frames and 4,804,800 samples, and both sides come to 144,144,000,000.
        EXPECT_EQ(total * k.num, frames * 48000 * k.den);
        EXPECT_EQ(carry, 0);
    }
    // A count from the metadata leaves the cadence where it was.
    auto f = fresh_frame();
    f->meta[0].type = MATRIX_META_AUDIO_SAMPLES;
    strcpy(f->meta[0].data, "1500");
    // 18,000 is the remainder after the first frame at 30000/1001, so it is a value the cadence
    // really passes through.
    int64_t carry = 18000;
    EXPECT_EQ(mp3_frame_samples(30000, 1001, f.get(), &carry), 1500);
    EXPECT_EQ(carry, 18000);
}

// Fills a frame's audio with a stereo tone (left f, right 2f) continuing at
// sample t0.
void tone(matrix_frame *f, int n, int64_t t0, double hz, int16_t amp = 8000) {
    for (int j = 0; j < n; j++) {
        double t = double(t0 + j) / 48000.0;
        f->audio[j * 8] = int16_t(amp * sin(2 * M_PI * hz * t));
        f->audio[j * 8 + 1] = int16_t(amp * sin(2 * M_PI * 2 * hz * t));
        for (int c = 2; c < 8; c++)
            f->audio[j * 8 + c] = 12345; // never taken
    }
}

// A block is 1,152 samples, and encoding goes on only while more than one block is buffered. 1,920
// leaves 768, then 2,688 leaves 384. The third frame makes exactly 2,304, of which one block is
// encoded and 1,152 stay. With those, the fourth frame makes 3,072 and leaves 768 again.
TEST(Mp3Pin, BuffersBlocksAsTheFramesArrive) {
    auto pin = std::make_unique<mp3_pin>();
    memset(pin.get(), 0, sizeof(mp3_pin));
    auto f = fresh_frame();
    tone(f.get(), 1920, 0, 1000);
    mp3_pin_append(pin.get(), f->audio, 1920);
    EXPECT_EQ(pin->samples[0][0], f->audio[0]);
    // The frame interleaves eight channels and the pin keeps the first two, so the right channel
    // of sample 5 comes from index 41.
    EXPECT_EQ(pin->samples[5][1], f->audio[5 * 8 + 1]);
    // This discards the samples of the copy check, as the table below counts from an empty buffer.
    pin->count = 0;
    int expect[] = {768, 384, 1152, 768, 384, 1152};
    int chunks = 0;
    std::string bytes;
    for (int k = 0; k < 6; k++) {
        mp3_pin_append(pin.get(), f->audio, 1920);
        EXPECT_EQ(mp3_pin_encode(pin.get(),
                                 [&](const unsigned char *b, int n, int64_t seq) {
                                     EXPECT_EQ(seq, chunks);
                                     chunks++;
                                     bytes.append(reinterpret_cast<const char *>(b), size_t(n));
                                 }),
                  0);
        EXPECT_EQ(pin->count, expect[k]) << k;
    }
    EXPECT_EQ(pin->seq, chunks);
    // Nine blocks have gone in by now: 6 x 1,920 less the 1,152 still buffered. LAME may return no
    // bytes for early blocks, so the number of chunks is not fixed here.
    EXPECT_GT(chunks, 3);
    // The stream starts with a frame header.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(uint8_t(bytes[0]), 0xFF);
    // The mask drops the lowest bit, which tells whether a checksum follows, so both 0xFA and 0xFB
    // pass.
    EXPECT_EQ(uint8_t(bytes[1]) & 0xFE, 0xFA); // MPEG-1 Layer III
    mp3_pin_reset(pin.get());
    EXPECT_EQ(pin->count, 0);
    EXPECT_EQ(pin->lame, nullptr);
}

// What one pin produces for a tone of `hz` over `frames` frames, optionally
// interleaved with another pin encoding another tone.
std::string encode_pin(double hz, int frames, double other_hz) {
    auto a = std::make_unique<mp3_pin>();
    auto b = std::make_unique<mp3_pin>();
    memset(a.get(), 0, sizeof(mp3_pin));
    memset(b.get(), 0, sizeof(mp3_pin));
    auto f = fresh_frame();
    std::string out;
    for (int k = 0; k < frames; k++) {
        // The other pin encodes before each frame of the measured one, so state shared between
        // them would be disturbed all along the stream. With other_hz at 0 the second pin is never
        // fed.
        if (other_hz > 0) {
            tone(f.get(), 1920, int64_t(k) * 1920, other_hz);
            mp3_pin_append(b.get(), f->audio, 1920);
            mp3_pin_encode(b.get(), [](const unsigned char *, int, int64_t) {});
        }
        tone(f.get(), 1920, int64_t(k) * 1920, hz);
        mp3_pin_append(a.get(), f->audio, 1920);
        mp3_pin_encode(a.get(), [&](const unsigned char *p, int n, int64_t) {
            out.append(reinterpret_cast<const char *>(p), size_t(n));
        });
    }
    mp3_pin_reset(a.get());
    mp3_pin_reset(b.get());
    return out;
}

TEST(Mp3Pin, EachPinHasItsOwnEncoderState) {
    std::string alone = encode_pin(440, 50, 0);
    std::string beside = encode_pin(440, 50, 3000);
    // Fifty frames are two seconds of audio. The size check keeps two empty results from passing
    // as equal.
    ASSERT_GT(alone.size(), 10000u);
    EXPECT_TRUE(alone == beside);
}

const auto *g_env = ::testing::AddGlobalTestEnvironment(new web_test::quiet_logger);

} // namespace
