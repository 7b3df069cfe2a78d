// The DeckLink programs' own arithmetic and objects: pinned buffers, the
// clock steering, the audio queue, VANC packets and the format choice.
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "io/decklink/host_memory.h"
#include "io/decklink/output/output.h"
#include "matrix/client/matrix_segment.h"

namespace {

class DeckLinkUnit : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        logger_set_stderr(0);
        logger_init("", 86400);
    }
    static void TearDownTestSuite() { logger_release(); }
};

// --- pinned buffers ----------------------------------------------------------------------

void *alloc(HostMemoryAllocatorProvider *p, uint32_t size) {
    void *m = nullptr;
    EXPECT_EQ(p->AllocateBuffer(size, &m), S_OK);
    return m;
}

TEST_F(DeckLinkUnit, ReturnedBuffersAreHandedOutFirstInFirstOut) {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    // Three buffers are out at once, so they are separate blocks. The count of 3 at the end shows
    // that the second round was served from the returned ones, without a new allocation.
    void *a = alloc(p, 4096), *b = alloc(p, 4096), *c = alloc(p, 4096);
    p->ReleaseBuffer(a);
    p->ReleaseBuffer(b);
    p->ReleaseBuffer(c);
    EXPECT_EQ(alloc(p, 4096), a);
    EXPECT_EQ(alloc(p, 4096), b);
    EXPECT_EQ(alloc(p, 4096), c);
    EXPECT_EQ(p->allocated_count(), 3u);
    p->ReleaseBuffer(a);
    p->ReleaseBuffer(b);
    p->ReleaseBuffer(c);
    p->Release();
}

TEST_F(DeckLinkUnit, PreallocatedBuffersGoLastFirstAndBeforeReturnedOnes) {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    p->preallocate(2, 8192);
    void *x = alloc(p, 8192); // the second preallocated one
    void *y = alloc(p, 8192);
    EXPECT_NE(x, y);
    EXPECT_EQ(p->allocated_count(), 2u);
    // x comes back to the front of the list and the new buffer joins at the back. Requests take
    // from the back, so the next is the new one and the one after is x; the same rule gives first
    // in, first out for returned buffers.
    p->ReleaseBuffer(x);
    p->preallocate(1, 8192); // appended at the back: handed out before x
    void *z = alloc(p, 8192);
    EXPECT_NE(z, x);
    EXPECT_EQ(alloc(p, 8192), x);
    for (void *m : {x, y, z})
        p->ReleaseBuffer(m);
    // Zero and negative counts must add nothing; taken as an unsigned number, -3 would be a huge
    // request. The count stays at the three made above.
    p->preallocate(0, 8192);
    p->preallocate(-3, 8192);
    EXPECT_EQ(p->allocated_count(), 3u);
    p->Release();
}

TEST_F(DeckLinkUnit, SmallerRequestTakesTheSmallestLargerBufferWhichReturnsToItsOwnSize) {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    void *big = alloc(p, 65536), *mid = alloc(p, 16384);
    p->ReleaseBuffer(big);
    p->ReleaseBuffer(mid);
    // Both free buffers could serve 4,096 bytes; 16,384 wastes less than 65,536. mid keeps its
    // real size when it returns, so the next request for 16,384 finds it as an exact match, and
    // the one after that, with no 16,384 left, falls back to big. The count stays at 2 throughout.
    EXPECT_EQ(alloc(p, 4096), mid); // smallest that fits
    p->ReleaseBuffer(mid);
    EXPECT_EQ(alloc(p, 16384), mid); // back in its own list
    EXPECT_EQ(alloc(p, 16384), big);
    EXPECT_EQ(p->allocated_count(), 2u);
    p->ReleaseBuffer(mid);
    p->ReleaseBuffer(big);
    p->Release();
}

TEST_F(DeckLinkUnit, DestroyingTheProviderFreesOnlyFreeBuffers) {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    IDeckLinkVideoBufferAllocator *a = nullptr;
    ASSERT_EQ(p->GetVideoBufferAllocator(4096, 0, 16, 16, 0, &a), S_OK);
    IDeckLinkVideoBuffer *lent[2] = {}, *back = nullptr;
    ASSERT_EQ(a->AllocateVideoBuffer(&lent[0]), S_OK);
    ASSERT_EQ(a->AllocateVideoBuffer(&lent[1]), S_OK);
    ASSERT_EQ(a->AllocateVideoBuffer(&back), S_OK);
    void *mem = nullptr;
    ASSERT_EQ(back->GetBytes(&mem), S_OK);
    memset(mem, 0x5a, 4096); // pinned host memory is reachable by the CPU
    back->Release();
    EXPECT_EQ(p->free_count(), 1u);
    // Decommit2 can drop only the one buffer that is free, taking the count from 3 to 2. Memory
    // still lent may be in use by its holder, so it stays, and returning it afterwards puts it on
    // the free list as usual.
    p->Decommit2();
    EXPECT_EQ(p->free_count(), 0u);
    EXPECT_EQ(p->allocated_count(), 2u); // the two lent ones stay
    for (IDeckLinkVideoBuffer *b : lent)
        b->Release();
    EXPECT_EQ(p->free_count(), 2u);
    a->Release();
    p->Release();
}

// Runs in a child whose address space is too small for the request.
void allocate_beyond_the_limit() {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    IDeckLinkVideoBufferAllocator *a = nullptr;
    // The allocator is created before the limit is set, so that the 512 MiB buffer is what meets
    // the 256 MiB address space. The hard limit drops too and an ordinary process can't raise it
    // again, which is why this needs the child that EXPECT_EXIT makes.
    p->GetVideoBufferAllocator(512u << 20, 0, 0, 0, 0, &a);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = 256u << 20;
    setrlimit(RLIMIT_AS, &lim);
    // A value no allocation returns: finding it unchanged proves that the failing call left the
    // out pointer alone. The error code and a count of 0 must hold as well.
    auto *marker = reinterpret_cast<IDeckLinkVideoBuffer *>(1);
    IDeckLinkVideoBuffer *b = marker;
    HRESULT r = a->AllocateVideoBuffer(&b);
    _exit(r == E_OUTOFMEMORY && b == marker && p->allocated_count() == 0 ? 0 : 1);
}

TEST_F(DeckLinkUnit, AllocationFailureCreatesNoBuffer) {
    EXPECT_EXIT(allocate_beyond_the_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DeckLinkUnit, QueryInterfaceFollowsTheComRules) {
    auto *p = new HostMemoryAllocatorProvider(nullptr);
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(p->QueryInterface(IID_IDeckLinkVideoBufferAllocatorProvider, nullptr), E_POINTER);
    EXPECT_EQ(p->QueryInterface(IID_IDeckLinkOutput, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IDeckLinkVideoBufferAllocatorProvider *>(p));
    EXPECT_EQ(p->Release(), 1u);

    IDeckLinkVideoBufferAllocator *a = nullptr;
    p->GetVideoBufferAllocator(4096, 1, 2, 3, 4, &a);
    IDeckLinkVideoBuffer *b = nullptr;
    ASSERT_EQ(a->AllocateVideoBuffer(&b), S_OK);
    for (REFIID iid : {IID_IUnknown, IID_IDeckLinkVideoBuffer, IID_IDeckLinkVideoBuffer2}) {
        ASSERT_EQ(b->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<IDeckLinkVideoBuffer *>(b));
        EXPECT_EQ(b->Release(), 1u);
    }
    // The buffer answers for its allocator, with a reference on the allocator.
    ASSERT_EQ(b->QueryInterface(IID_IDeckLinkVideoBufferAllocator, &out), S_OK);
    EXPECT_EQ(out, static_cast<IDeckLinkVideoBufferAllocator *>(a));
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(b->QueryInterface(IID_IDeckLinkKeyer, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b->AddRef(), 2u);
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(b->Release(), 0u);
    ASSERT_EQ(a->QueryInterface(IID_IDeckLinkVideoBufferAllocator, &out), S_OK);
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(p->free_count(), 1u);
    EXPECT_EQ(p->Release(), 0u);
}

// --- clock steering -----------------------------------------------------------------------

TEST_F(DeckLinkUnit, SteadyExcessConvergesToGainTimesExcess) {
    output_drift d{};
    int64_t drift = 0;
    double s = 0;
    int out_of_range = 0;
    for (int k = 0; k < 40; k++) {
        // Level 8 against a target of 6 is an excess of 2, so the correction is 1,000 * 2 = 2,000.
        // Forty rounds flush the starting values out of the averages; the result must settle at
        // that figure and not add up from round to round.
        drift = output_drift_update(&d, 1000, 6, 8, 0, &s);
        out_of_range += output_drift_range(&d, 6, 8) > 0;
    }
    EXPECT_DOUBLE_EQ(s, 8.0);
    EXPECT_EQ(drift, 2000);
    EXPECT_EQ(out_of_range, 1); // logged once, when 8 was first sampled
    // Back in range: reported once.
    int back = 0;
    for (int k = 0; k < 5; k++)
        back += output_drift_range(&d, 6, 6) < 0;
    EXPECT_EQ(back, 1);
}

TEST_F(DeckLinkUnit, ANewPlayingPeriodRefillsFromTheSegmentsDrift) {
    output_drift d{};
    for (int k = 0; k < 30; k++)
        output_drift_update(&d, 1000, 6, 8, 0, nullptr);
    // A count of 0 makes the next update refill both averages rather than continue them. The level
    // window takes the new level 6 in place of the old 8s, so the mean is exactly 6.0, and the
    // drift ring takes the 1,500 passed in. The correction 1,000 * (6 - 6) = 0 then replaces the
    // entry of weight 4: 11 * 1,500 / 15 = 1,100.
    d.vbf_count = 0; // playback stopped and started again
    double s = 0;
    int64_t drift = output_drift_update(&d, 1000, 6, 6, 1500, &s);
    EXPECT_DOUBLE_EQ(s, 6.0);
    // Ring: four entries of 1,500 and one correction of 0; weights 5..1 by position.
    EXPECT_EQ(d.vbf_window[24], 6u);
    EXPECT_EQ(d.vbf_window[0], 6u);
    EXPECT_EQ(drift, (5 * 1500 + 0 + 3 * 1500 + 2 * 1500 + 1 * 1500) / 15);
    EXPECT_EQ(d.out_of_range, 0);
}

TEST_F(DeckLinkUnit, StartLevelNeverAtOrBelowTheStopLevel) {
    // The rows agree with a start level of max(preroll - 3, low + 2): 12 and 4 give max(9, 6) = 9,
    // while 2 and 4 give max(-1, 6) = 6, above the preroll itself. The limit is one and a half
    // times the preroll, so 6 gives 9.
    struct {
        uint32_t preroll, low;
        int64_t start;
        uint32_t lim;
    } cases[] = {{6, 4, 6, 9}, {12, 4, 9, 18}, {2, 4, 6, 3}, {0, 0, 2, 0}, {20, 10, 17, 30}};
    for (auto &c : cases) {
        EXPECT_EQ(output_start_level(c.preroll, c.low), c.start) << c.preroll << "/" << c.low;
        EXPECT_EQ(output_lim(c.preroll), c.lim);
    }
}

// --- audio --------------------------------------------------------------------------------

TEST_F(DeckLinkUnit, AudioSampleCountsOutsideOneBlockAreAbsent) {
    struct {
        const char *text;
        int32_t n;
    } cases[] = {{"1601", 1601}, {"1602", 1602}, {"2160", 2160}, {"1", 1},   {"2161", -1},
                 {"9999", -1},   {"0", -1},      {"-5", -1},     {"abc", -1}, {"", -1}};
    for (auto &c : cases)
        EXPECT_EQ(output_audio_samples(c.text), c.n) << c.text;
}

// An output whose ScheduleAudioSamples accepts a fixed count and can run a
// hook meanwhile (a restart of the loop during the card's pull).
class fake_output : public IDeckLinkOutput {
  public:
    uint32_t accept = 0;
    std::function<void()> during;
    std::vector<int64_t> times;
    HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    // Fixed counts: the object lives on a test's stack, so a Release must never be what destroys
    // it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **) override { return E_FAIL; }
    HRESULT EnableVideoOutput(BMDDisplayMode, BMDVideoOutputFlags) override { return E_FAIL; }
    HRESULT DisableVideoOutput() override { return E_FAIL; }
    HRESULT CreateVideoFrameWithBuffer(int32_t, int32_t, int32_t, BMDPixelFormat, BMDFrameFlags,
                                       IDeckLinkVideoBuffer *, IDeckLinkMutableVideoFrame **) override {
        return E_FAIL;
    }
    HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame *, BMDTimeValue, BMDTimeValue, BMDTimeScale) override {
        return E_FAIL;
    }
    HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback *) override { return S_OK; }
    HRESULT GetBufferedVideoFrameCount(uint32_t *c) override {
        *c = 0;
        return S_OK;
    }
    HRESULT EnableAudioOutput(BMDAudioSampleRate, BMDAudioSampleType, uint32_t,
                              BMDAudioOutputStreamType) override {
        return S_OK;
    }
    HRESULT DisableAudioOutput() override { return S_OK; }
    HRESULT BeginAudioPreroll() override { return S_OK; }
    HRESULT EndAudioPreroll() override { return S_OK; }
    HRESULT ScheduleAudioSamples(void *, uint32_t n, BMDTimeValue t, BMDTimeScale,
                                 uint32_t *w) override {
        times.push_back(t);
        // The hook runs before the accepted count is written, so whatever it does to the queue
        // happens while the caller still waits for its answer.
        if (during)
            during();
        *w = std::min(n, accept);
        return S_OK;
    }
    HRESULT GetBufferedAudioSampleFrameCount(uint32_t *c) override {
        *c = 0;
        return S_OK;
    }
    HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback *) override { return S_OK; }
    HRESULT StartScheduledPlayback(BMDTimeValue, BMDTimeScale, double) override { return S_OK; }
    HRESULT StopScheduledPlayback(BMDTimeValue, BMDTimeValue *, BMDTimeScale) override { return S_OK; }
    HRESULT GetScheduledStreamTime(BMDTimeScale, BMDTimeValue *, double *) override { return S_OK; }
    HRESULT GetReferenceStatus(BMDReferenceStatus *) override { return S_OK; }
};

std::vector<int16_t> samples(int n, int16_t first) {
    // Eight interleaved channels with the same value in all of them, first + i. A value read from
    // the queue therefore tells which sample frame it came from.
    std::vector<int16_t> v(size_t(n) * 8);
    for (int i = 0; i < n; i++)
        for (int c = 0; c < 8; c++)
            v[size_t(i) * 8 + c] = int16_t(first + i);
    return v;
}

TEST_F(DeckLinkUnit, PullMovesAcceptedSamplesAndKeepsTheRest) {
    fake_output out;
    instance inst{};
    auto cb = std::make_unique<decklink_output_callback>(&inst, &out, nullptr);
    cb->audio_queue_push(0, samples(1920, 0).data(), 1920);
    cb->audio_queue_push(1920, samples(1920, 1920).data(), 1920);
    out.accept = 1000;
    // 3,840 frames are queued and 1,000 accepted: head, the stream time of the first one left,
    // moves to 1,000 and len drops to 2,840. The second pull must offer that time and takes all
    // the rest, ending at 1,000 + 2,840 = 3,840.
    cb->RenderAudioSamples(false);
    EXPECT_EQ(cb->audio_queue.head, 1000);
    EXPECT_EQ(cb->audio_queue.len, 2840);
    EXPECT_EQ(cb->audio_queue.data[0], 1000); // the rest moved to the start
    out.accept = 100000;
    cb->RenderAudioSamples(false);
    EXPECT_EQ(out.times.back(), 1000);
    EXPECT_EQ(cb->audio_queue.len, 0);
    EXPECT_EQ(cb->audio_queue.head, 3840);
}

TEST_F(DeckLinkUnit, RestartDuringAPullLeavesTheNewStreamIntact) {
    fake_output out;
    instance inst{};
    auto cb = std::make_unique<decklink_output_callback>(&inst, &out, nullptr);
    cb->audio_queue_push(0, samples(1920 * 3, 0).data(), 1920 * 3);
    out.accept = 1920 * 3;
    // The loop restarts while the card is inside the pull: the queue is
    // emptied and the new stream's first frame is appended.
    out.during = [&] {
        cb->audio_queue_reset();
        cb->audio_queue_push(0, samples(1920, 7).data(), 1920);
        out.during = nullptr;
    };
    // The card reports 5,760 frames of the old stream as accepted, but they are no longer in the
    // queue. Taken off the new content they would leave len at 1,920 - 5,760 = -3,840, so the pull
    // must notice the reset and leave the queue as it is.
    cb->RenderAudioSamples(false);
    EXPECT_EQ(cb->audio_queue.len, 1920);
    EXPECT_EQ(cb->audio_queue.head, 0);
    EXPECT_EQ(cb->audio_queue.data[0], 7);
    // The next append lands right behind it, inside the buffer.
    cb->audio_queue_push(1920, samples(1920, 9).data(), 1920);
    EXPECT_EQ(cb->audio_queue.len, 3840);
    EXPECT_EQ(cb->audio_queue.data[1920 * 8], 9);
}

TEST_F(DeckLinkUnit, AppendPastTheQueueDropsThatFramesSamples) {
    fake_output out;
    instance inst{};
    auto cb = std::make_unique<decklink_output_callback>(&inst, &out, nullptr);
    std::vector<int16_t> block = samples(2160, 1);
    int64_t t = 0;
    while (cb->audio_queue.len + 2160 <= OUTPUT_AUDIO_QUEUE_FRAMES) {
        cb->audio_queue_push(t, block.data(), 2160);
        t += 2160;
    }
    int64_t full = cb->audio_queue.len;
    // Not even one more block fits. It is dropped whole, so len stays, and dropping remains set
    // through the second failure. t is not advanced, so it still names the end of the queue when
    // the push after the pull continues there and clears the flag.
    cb->audio_queue_push(t, block.data(), 2160);
    cb->audio_queue_push(t, block.data(), 2160);
    EXPECT_EQ(cb->audio_queue.len, full);
    EXPECT_EQ(cb->audio_queue.dropping, 1);
    out.accept = 100000;
    cb->RenderAudioSamples(false);
    cb->audio_queue_push(t, block.data(), 2160);
    EXPECT_EQ(cb->audio_queue.dropping, 0);
}

// --- VANC packets -------------------------------------------------------------------------

TEST_F(DeckLinkUnit, VancPacketGivesItsRecord) {
    // Record layout: DID, SDID, line and data length as 16-bit little-endian numbers, then the
    // data from byte 6. The line here is 9, but GetLineNumber does not use it; it answers from the
    // environment or with 0.
    uint8_t rec[4096] = {0x43, 0x02, 9, 0, 5, 0, 'a', 'b', 'c', 'd', 'e'};
    instance inst{};
    auto *p = new output_dev_vanc(&inst, rec);
    // Unlike the provider, a packet starts without a reference: the first AddRef answers 1, and
    // the one Release at the end brings it to 0.
    EXPECT_EQ(p->AddRef(), 1u);
    const void *data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(p->GetBytes(DL_FOURCC('u', 'i', '1', '0'), &data, &size), E_NOTIMPL);
    ASSERT_EQ(p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size), S_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(memcmp(data, "abcde", 5), 0);
    data = nullptr;
    ASSERT_EQ(p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, nullptr), S_OK);
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(p->GetDID(), 0x43);
    EXPECT_EQ(p->GetSDID(), 0x02);
    unsetenv("VANC_0x43_0x02_LINE");
    EXPECT_EQ(p->GetLineNumber(), 0u);
    // The variable's name carries DID and SDID, so q with 0x41 and 0x05 still answers 0. p itself
    // answered 0 a moment ago, so the environment is read again at a later call and not kept from
    // the first.
    setenv("VANC_0x43_0x02_LINE", "15", 1);
    EXPECT_EQ(p->GetLineNumber(), 15u);
    uint8_t other[4096] = {0x41, 0x05, 9, 0, 1, 0, 'x'};
    auto *q = new output_dev_vanc(&inst, other);
    q->AddRef();
    EXPECT_EQ(q->GetLineNumber(), 0u);
    unsetenv("VANC_0x43_0x02_LINE");
    void *qi = reinterpret_cast<void *>(1);
    EXPECT_EQ(p->QueryInterface(IID_IUnknown, &qi), E_NOINTERFACE);
    EXPECT_EQ(q->Release(), 0u);
    EXPECT_EQ(p->Release(), 0u);
}

// --- formats ------------------------------------------------------------------------------

TEST_F(DeckLinkUnit, BuffersHoldEveryPictureOfTheMatrix) {
    struct {
        int w, h, pf, keyer;
        bool keying;
        BMDPixelFormat fmt;
        int32_t row;
        uint32_t size;
    } cases[] = {
        {720, 576, 1, 0, false, bmdFormat10BitYUV, 1920, 13271040},
        {1920, 1080, 1, 0, false, bmdFormat10BitYUV, 5120, 13271040},
        {1920, 1080, 0, 0, false, bmdFormat8BitYUV, 3840, 8847360},
        {1920, 1080, 1, 2, true, bmdFormat8BitBGRA, 7680, 17694720},
        {1920, 1080, 1, 1, false, bmdFormat10BitYUV, 5120, 17694720}, // keying not offered
        {3840, 2160, 1, 0, false, bmdFormat10BitYUV, 10240, 10240u * 2160},
        {3840, 2160, 0, 0, false, bmdFormat8BitYUV, 7680, 7680u * 2160},
        {3840, 2160, 1, 2, true, bmdFormat8BitBGRA, 15360, 15360u * 2160},
    };
    auto seg = std::make_unique<matrix_segment>();
    // Up to 1920x1080 the buffer size does not follow the picture: 720x576 needs 1,920 * 576 =
    // 1,105,920 bytes but gets the 13,271,040 of an HD one. For 3840x2160 it is exactly row bytes
    // times lines. With keyer 1 and no keying the format falls back to YUV, yet the size stays
    // that of BGRA.
    for (auto &c : cases) {
        seg->width = c.w;
        seg->height = c.h;
        seg->pixel_format = c.pf;
        output_format f = output_choose_format(seg.get(), c.keyer, c.keying);
        EXPECT_EQ(f.pixel_format, c.fmt) << c.w;
        EXPECT_EQ(f.row_bytes, c.row) << c.w;
        EXPECT_EQ(f.buffer_size, c.size) << c.w;
        EXPECT_GE(uint64_t(f.buffer_size), uint64_t(f.row_bytes) * uint64_t(c.h));
    }
}

} // namespace
