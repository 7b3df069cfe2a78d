// The simulated card's capture side, driven through the card interfaces with
// the programs' pinned-buffer provider. Each test runs in its own process
// (the card reads its configuration once), with the card library on
// LD_LIBRARY_PATH.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DeckLinkAPI.h"
#include "common/runtime/logger.h"
#include "io/decklink/host_memory.h"
#include "tests/decklink/decklink_e2e.h"
#include "vorlix_decklink_feed.h"

using namespace std::chrono_literals;
using dl_test::json;

namespace {

// Drives the simulated card's inputs and checks what reaches the input callback. The fixture
// writes a configuration, starts the logger and opens the devices; a test then enables video and
// audio, sets a collector as callback and starts the streams. Each callback is reduced to one
// plain record, appended under a mutex, while the test thread polls those records until enough
// have come. After the streams stop, the records are compared with the configuration, or in the
// loopback test with what the output sent. The interfaces are reference counted by hand, so every
// one obtained must be released.
struct captured {
    bool no_frame = false;
    uint32_t flags = 0;
    long width = 0, height = 0, row = 0;
    uint32_t crc = 0;
    uint32_t number = 0; // from the blocks on the first lines (v210 luma)
    int64_t hw = 0;
    bool hw_ok = false;
    std::string timecode;
    // Stays -1 when the callback brought no audio packet, which keeps that case apart from a
    // packet with zero samples.
    long samples = -1;
    int16_t first = 0, last = 0;
    std::vector<std::tuple<int, int, int, std::string>> vanc;
};

// Lives on the test's stack, so the reference count is only observed and Release never deletes.
// The object must outlive the card's use of it, which the tests ensure by disabling the input
// before they return.
class collector : public IDeckLinkInputCallback {
  public:
    std::mutex m;
    std::vector<captured> frames;
    std::vector<BMDDisplayMode> changes;
    std::vector<IDeckLinkVideoInputFrame *> kept; // frames held past the callback
    int keep = 0;
    // Starts at 1 for the test itself: 2 after SetCallback and 1 again after DisableVideoInput
    // show that the card took and dropped exactly one reference.
    std::atomic<int> refs{1};

    HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents ev, IDeckLinkDisplayMode *mode,
                                    BMDDetectedVideoInputFormatFlags) override {
        std::lock_guard<std::mutex> l(m);
        if ((ev & bmdVideoInputDisplayModeChanged) && mode)
            changes.push_back(mode->GetDisplayMode());
        return S_OK;
    }
    // Copies everything a test needs out of the frame and packet, because the pointers are only
    // good during the callback unless a reference is taken. Either pointer may be null, and the
    // matching fields then keep their defaults.
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *f, IDeckLinkAudioInputPacket *a) override {
        captured c;
        if (!f) {
            c.no_frame = true;
        } else {
            c.flags = f->GetFlags();
            c.width = f->GetWidth();
            c.height = f->GetHeight();
            c.row = f->GetRowBytes();
            IDeckLinkVideoBuffer *buf = nullptr;
            void *bytes = nullptr;
            if (f->QueryInterface(IID_IDeckLinkVideoBuffer, reinterpret_cast<void **>(&buf)) == S_OK) {
                buf->GetBytes(&bytes);
                buf->Release();
            }
            if (bytes) {
                // Covers whole rows including any padding, so it equals a checksum of the sent
                // buffer only if row length and height agree.
                c.crc = vorlix_dl_crc32(bytes, size_t(c.row) * size_t(c.height));
                if (f->GetPixelFormat() == bmdFormat10BitYUV) {
                    const uint32_t *w = static_cast<const uint32_t *>(bytes);
                    // Reads 32 luma blocks across the first line, most significant bit first. At
                    // width 1920 a block is 60 pixels, so bit 1 gives x = 62, group 10 and word
                    // 40, whose middle ten bits are the luma of pixel 60. Bright blocks at bits 29
                    // and 31 alone make 5.
                    for (int bit = 0; bit < 32; bit++) {
                        long x = bit * (c.width / 32) + 2; // Y(0) of a group near the block start
                        long g = x / 6;
                        uint32_t y = (w[g * 4] >> 10) & 0x3ff;
                        c.number = c.number << 1 | (y > 500);
                    }
                }
            }
            BMDTimeValue t = 0, d = 0;
            // The scale of 1,000,000,000 makes the time nanoseconds. On failure hw_ok is false and
            // hw must not be used.
            c.hw_ok = f->GetHardwareReferenceTimestamp(1000000000, &t, &d) == S_OK;
            c.hw = t;
            IDeckLinkTimecode *tc = nullptr;
            // VITC is tried only when no RP188 timecode is found, so one collector serves both
            // kinds of configuration.
            if ((f->GetTimecode(bmdTimecodeRP188Any, &tc) == S_OK ||
                 f->GetTimecode(bmdTimecodeVITC, &tc) == S_OK) &&
                tc) {
                const char *s = nullptr;
                tc->GetString(&s);
                c.timecode = s ? s : "";
                // The string belongs to the caller and comes from malloc, so it needs free and not
                // delete. A null pointer is harmless here.
                free(const_cast<char *>(s));
                tc->Release();
            }
            IDeckLinkVideoFrameAncillaryPackets *list = nullptr;
            if (f->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets,
                                  reinterpret_cast<void **>(&list)) == S_OK) {
                IDeckLinkAncillaryPacketIterator *it = nullptr;
                list->GetPacketIterator(&it);
                IDeckLinkAncillaryPacket *p = nullptr;
                while (it && it->Next(&p) == S_OK && p) {
                    const void *data = nullptr;
                    uint32_t size = 0;
                    p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size);
                    // The payload is copied with its explicit size before the packet is released,
                    // so zero bytes inside it survive.
                    c.vanc.emplace_back(p->GetDID(), p->GetSDID(), int(p->GetLineNumber()),
                                        std::string(static_cast<const char *>(data), size));
                    p->Release();
                }
                if (it)
                    it->Release();
                list->Release();
            }
        }
        if (a) {
            c.samples = a->GetSampleFrameCount();
            void *s = nullptr;
            a->GetBytes(&s);
            if (s && c.samples > 0) {
                c.first = static_cast<int16_t *>(s)[0];
                // Samples are interleaved over 8 channels, so this is channel 0 of the last sample
                // frame: index 15352 for 1920 samples. It holds only if the input was enabled with
                // 8 channels.
                c.last = static_cast<int16_t *>(s)[(c.samples - 1) * 8];
            }
        }
        // Locked only now, so the checksum and the parsing above do not hold up a test thread that
        // is polling.
        std::lock_guard<std::mutex> l(m);
        frames.push_back(c);
        if (f && keep > 0) {
            keep--;
            // This extra reference keeps the frame and its buffer after the callback returns; the
            // test must release each entry of kept.
            f->AddRef();
            kept.push_back(f);
        }
        return S_OK;
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return frames.size();
    }
};

// One device's interfaces, opened through the dispatch code.
struct card {
    IDeckLinkIterator *it = nullptr;
    std::vector<IDeckLink *> devs;
    card() {
        // Yields null when the card library cannot be loaded; devs then stays empty and configure
        // reports it.
        it = CreateDeckLinkIteratorInstance();
        IDeckLink *d = nullptr;
        while (it && it->Next(&d) == S_OK && d)
            devs.push_back(d);
    }
    ~card() {
        for (IDeckLink *d : devs)
            d->Release();
        if (it)
            it->Release();
    }
    // The caller owns the returned reference and must release it. An unsupported interface gives
    // null, and a device index beyond the list throws from at().
    template <typename T> T *get(int dev, REFIID iid) {
        T *p = nullptr;
        devs.at(size_t(dev))->QueryInterface(iid, reinterpret_cast<void **>(&p));
        return p;
    }
};

class CaptureCard : public ::testing::Test {
  protected:
    void configure(json cfg) {
        conf = dl_test::write_card_config(dir, std::move(cfg));
        // Must come before the card is opened below, since the configuration path is taken from
        // the environment.
        setenv("VORLIX_DECKLINK_CONFIG", conf.c_str(), 1);
        logger_set_stderr(0);
        logger_init("", 86400);
        c = std::make_unique<card>();
        ASSERT_FALSE(c->devs.empty()) << "card library not found";
    }
    void TearDown() override {
        // Gives up the devices while the logger is still running; the tests have released their
        // own interfaces by then.
        c.reset();
        logger_release();
    }
    vorlix_test::temp_dir dir{"dl-capture"};
    std::string conf;
    std::unique_ptr<card> c;
};

TEST_F(CaptureCard, GeneratedFramesOnAFastCardClock) {
    configure({{"devices",
                {{{"name", "In"},
                  {"ppm", 5000},
                  {"capture",
                   {{"vanc", {{{"did", 0x43}, {"sdid", 0x02}, {"line", 15}, {"hex", "0102ff"}}}},
                    {"timecode_start", 90000}}}}}}});
    IDeckLinkInput *in = c->get<IDeckLinkInput>(0, IID_IDeckLinkInput);
    ASSERT_NE(in, nullptr);
    auto *provider = new HostMemoryAllocatorProvider(nullptr);
    collector cb;
    cb.keep = 2;
    ASSERT_EQ(in->EnableVideoInputWithAllocatorProvider(bmdModeHD1080i50, bmdFormat10BitYUV, 0, provider), S_OK);
    ASSERT_EQ(in->EnableAudioInput(48000, bmdAudioSampleType16bitInteger, 8), S_OK);
    ASSERT_EQ(in->SetCallback(&cb), S_OK);
    EXPECT_EQ(cb.refs, 2);
    ASSERT_EQ(in->StartStreams(), S_OK);
    ASSERT_TRUE(vorlix_test::wait_until([&] { return cb.count() >= 30; }, 10s));
    ASSERT_EQ(in->StopStreams(), S_OK);
    size_t n = cb.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cb.count(), n); // nothing after StopStreams
    // Read without the lock, which is possible because the check above showed that callbacks have
    // ended.
    std::vector<captured> f = cb.frames;
    ASSERT_GE(f.size(), 30u);
    for (size_t k = 0; k < f.size(); k++) {
        EXPECT_EQ(f[k].width, 1920);
        // A v210 row packs 6 pixels into 16 bytes: 1920 / 6 * 16 = 5120.
        EXPECT_EQ(f[k].row, 5120);
        // Numbers equal to the index prove that no frame was dropped, repeated or reordered.
        EXPECT_EQ(f[k].number, k);
        EXPECT_TRUE(f[k].hw_ok);
        // 48000 samples per second at 25 frames per second make 1920 per frame.
        EXPECT_EQ(f[k].samples, 1920);
        ASSERT_EQ(f[k].vanc.size(), 1u);
        EXPECT_EQ(std::get<2>(f[k].vanc[0]), 15);
        EXPECT_EQ(std::get<3>(f[k].vanc[0]), std::string("\x01\x02\xff", 3));
        if (k > 0) {
            // The mask makes 32767 run on to 0. Thirty frames carry 57,600 samples, so the check
            // crosses that wrap at least once.
            EXPECT_EQ(int16_t(f[k].first), int16_t((f[k - 1].last + 1) & 0x7fff)); // runs on
        }
    }
    // 90000 frames at 25 per second are 3600 seconds, hence one hour.
    EXPECT_EQ(f[0].timecode, "01:00:00:00");
    EXPECT_EQ(f[1].timecode, "01:00:00:01");
    // 5,000 ppm fast: 30 frames in less than 29 nominal periods plus a margin.
    double mean = double(f.back().hw - f.front().hw) / double(f.size() - 1);
    // A 40 ms period on a clock 0.5 percent fast lasts 40 / 1.005, about 39.8 ms, which lies
    // between the two bounds.
    EXPECT_LT(mean, 40e6);
    EXPECT_GT(mean, 39e6);

    // Frames held past the callback keep their buffers until their last release.
    EXPECT_EQ(in->DisableVideoInput(), S_OK);
    EXPECT_EQ(cb.refs, 1); // the callback reference was dropped
    // The 2 is the test's own reference from creation plus the one just added; the Release below
    // undoes the latter.
    EXPECT_EQ(provider->AddRef(), 2u); // the card holds no reference any more
    provider->Release();
    // Buffers not on the free list are still lent out, here the two behind the kept frames.
    size_t lent = provider->allocated_count() - provider->free_count();
    EXPECT_EQ(lent, 2u);
    for (auto *k : cb.kept)
        k->Release();
    EXPECT_EQ(provider->allocated_count(), provider->free_count());
    auto rec = dl_test::read_recorder(dir);
    json sum = dl_test::summary_of(rec, 0);
    ASSERT_FALSE(sum.is_null());
    // The kept frames are already released at this point, so the 2 describes the moment the
    // summary was written, before that release.
    EXPECT_EQ(sum["frames_alive"], 2);
    EXPECT_EQ(sum["provider_refs"], 0);
    EXPECT_EQ(sum["delivered"].get<size_t>(), n);
    provider->Release();
    in->Release();
}

TEST_F(CaptureCard, FractionalRateAudioCounts) {
    configure({{"devices", {{{"name", "Ntsc"}, {"capture", {{"timecode", "vitc"}}}}}}});
    IDeckLinkInput *in = c->get<IDeckLinkInput>(0, IID_IDeckLinkInput);
    auto *provider = new HostMemoryAllocatorProvider(nullptr);
    collector cb;
    ASSERT_EQ(in->EnableVideoInputWithAllocatorProvider(bmdModeHD1080i5994, bmdFormat8BitYUV, 0, provider), S_OK);
    in->EnableAudioInput(48000, bmdAudioSampleType16bitInteger, 8);
    in->SetCallback(&cb);
    in->StartStreams();
    ASSERT_TRUE(vorlix_test::wait_until([&] { return cb.count() >= 10; }, 10s));
    in->StopStreams();
    in->DisableVideoInput();
    long five = 0;
    for (int k = 0; k < 5; k++) {
        five += cb.frames[size_t(k)].samples;
        EXPECT_TRUE(cb.frames[size_t(k)].samples == 1601 || cb.frames[size_t(k)].samples == 1602);
    }
    // At 30000/1001 frames per second a frame lasts 1601.6 samples, so whole counts alternate and
    // come out even after five: 2 * 1601 + 3 * 1602 = 8008.
    EXPECT_EQ(five, 8008);
    EXPECT_EQ(cb.frames[0].row, 3840);
    EXPECT_EQ(cb.frames[0].timecode, "00:00:00:00"); // from VITC
    provider->Release();
    in->Release();
}

TEST_F(CaptureCard, SignalLossFormatChangeAndFailingTimestamps) {
    // The windows do not overlap: failing timestamps from 0 to 0.3, flagged frames from 0.4 to
    // 1.4, missing frames from 1.6 to 2.2, the new format at 2.6. Each effect can therefore be
    // counted by itself.
    configure({{"devices",
                {{{"name", "Flaky"},
                  {"capture",
                   {{"signal_loss",
                     {{{"from", 0.4}, {"for", 1.0}, {"mode", "flag"}},
                      {{"from", 1.6}, {"for", 0.6}, {"mode", "none"}}}},
                    {"hw_timestamp_fail", {{{"from", 0.0}, {"for", 0.3}}}},
                    {"format_change", {{{"at", 2.6}, {"mode", "576i25"}}}}}}}}}});
    IDeckLinkInput *in = c->get<IDeckLinkInput>(0, IID_IDeckLinkInput);
    IDeckLinkStatus *status = c->get<IDeckLinkStatus>(0, IID_IDeckLinkStatus);
    auto *provider = new HostMemoryAllocatorProvider(nullptr);
    collector cb;
    // Format changes are reported to the callback only with the detection flag set. The collector
    // just records the change, and the test expects 576-line frames without restarting the input.
    ASSERT_EQ(in->EnableVideoInputWithAllocatorProvider(bmdModeHD1080i50, bmdFormat10BitYUV,
                                                        bmdVideoInputEnableFormatDetection, provider),
              S_OK);
    in->SetCallback(&cb);
    in->StartStreams();
    bool lost_seen = false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> l(cb.m);
            // Both the notification and a frame in the new size are needed to finish. If they do
            // not come, the loop ends after 10 seconds and the checks below fail.
            if (!cb.changes.empty() && cb.frames.size() > 0 && cb.frames.back().height == 576)
                break;
            bool locked = true;
            if (!cb.frames.empty() && (cb.frames.back().flags & bmdFrameHasNoInputSource) &&
                status->GetFlag(bmdDeckLinkStatusVideoInputSignalLocked, &locked) == S_OK && !locked)
                lost_seen = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    in->StopStreams();
    in->DisableVideoInput();
    std::vector<captured> f = cb.frames;
    int flagged = 0, empty = 0, hw_failed = 0;
    for (const captured &x : f) {
        flagged += (x.flags & bmdFrameHasNoInputSource) != 0;
        empty += x.no_frame;
        // A callback without a frame also has hw_ok false, so it is left out to count only real
        // timestamp failures.
        hw_failed += !x.no_frame && !x.hw_ok;
    }
    EXPECT_GT(flagged, 3);
    EXPECT_GT(empty, 3);
    EXPECT_GT(hw_failed, 0);
    EXPECT_TRUE(lost_seen);
    ASSERT_EQ(cb.changes.size(), 1u);
    EXPECT_EQ(cb.changes[0], bmdModePAL);
    EXPECT_EQ(f.back().width, 720);
    EXPECT_EQ(f.back().row, 1920);
    bool locked = false;
    ASSERT_EQ(status->GetFlag(bmdDeckLinkStatusVideoInputSignalLocked, &locked), S_OK);
    EXPECT_TRUE(locked);
    status->Release();
    provider->Release();
    in->Release();
}

// The output of device 0 feeds the input of device 1.
TEST_F(CaptureCard, LoopbackCapturesWhatTheOutputPlays) {
    configure({{"loopback", {{{"from", 0}, {"to", 1}}}}});
    IDeckLinkOutput *out = c->get<IDeckLinkOutput>(0, IID_IDeckLinkOutput);
    IDeckLinkInput *in = c->get<IDeckLinkInput>(1, IID_IDeckLinkInput);
    ASSERT_TRUE(out && in);
    auto *provider = new HostMemoryAllocatorProvider(nullptr);
    collector cb;
    ASSERT_EQ(in->EnableVideoInputWithAllocatorProvider(bmdModePAL, bmdFormat10BitYUV, 0, provider), S_OK);
    in->EnableAudioInput(48000, bmdAudioSampleType16bitInteger, 8);
    in->SetCallback(&cb);
    in->StartStreams();
    // Before the output plays: frames without input source.
    ASSERT_TRUE(vorlix_test::wait_until([&] { return cb.count() >= 3; }, 5s));
    EXPECT_TRUE(cb.frames[0].flags & bmdFrameHasNoInputSource);

    // Drops the creation reference of each frame once the output is done with it, as the
    // scheduling loop keeps none. The counts are constant because the object lives on the stack.
    struct releaser : IDeckLinkVideoOutputCallback {
        HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame *f, BMDOutputFrameCompletionResult) override {
            f->Release();
            return S_OK;
        }
        HRESULT ScheduledPlaybackHasStopped() override { return S_OK; }
    } done;
    ASSERT_EQ(out->EnableVideoOutput(bmdModePAL, 0), S_OK);
    out->SetScheduledFrameCompletionCallback(&done);
    out->EnableAudioOutput(48000, bmdAudioSampleType16bitInteger, 8, bmdAudioOutputStreamTimestamped);
    auto *oprov = new HostMemoryAllocatorProvider(nullptr);
    IDeckLinkVideoBufferAllocator *alloc = nullptr;
    oprov->GetVideoBufferAllocator(1920 * 576, 0, 0, 0, 0, &alloc);
    std::vector<uint32_t> sent;
    std::vector<int16_t> audio(1920 * 8);
    for (int k = 0; k < 20; k++) {
        IDeckLinkVideoBuffer *b = nullptr;
        ASSERT_EQ(alloc->AllocateVideoBuffer(&b), S_OK);
        void *bytes = nullptr;
        b->GetBytes(&bytes);
        // A different fill byte per frame, 1 to 20, gives each its own checksum, so a captured
        // picture can be traced back to its index in sent.
        memset(bytes, k + 1, 1920 * 576);
        sent.push_back(vorlix_dl_crc32(bytes, 1920 * 576));
        IDeckLinkMutableVideoFrame *f = nullptr;
        ASSERT_EQ(out->CreateVideoFrameWithBuffer(720, 576, 1920, bmdFormat10BitYUV, 0, b, &f), S_OK);
        b->Release();
        f->SetTimecodeFromComponents(bmdTimecodeVITC, 10, 0, 0, uint8_t(k), 0);
        for (size_t i = 0; i < audio.size(); i++)
            audio[i] = int16_t(k);
        uint32_t w = 0;
        // Audio and video of frame k start together: for k = 5, 9600 / 48000 and 5000 / 25000 are
        // both 0.2 seconds.
        out->ScheduleAudioSamples(audio.data(), 1920, k * 1920, 48000, &w);
        ASSERT_EQ(out->ScheduleVideoFrame(f, k * 1000, 1000, 25000), S_OK);
        // Six frames are queued before playback starts, so the output has a reserve while the loop
        // schedules the rest.
        if (k == 5)
            out->StartScheduledPlayback(0, 25000, 1.0);
    }
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            std::lock_guard<std::mutex> l(cb.m);
            int got = 0;
            for (const captured &x : cb.frames)
                got += !(x.flags & bmdFrameHasNoInputSource);
            return got >= 15;
        },
        10s));
    out->StopScheduledPlayback(0, nullptr, 0);
    in->StopStreams();
    in->DisableVideoInput();
    out->DisableAudioOutput();
    out->DisableVideoOutput();
    // Detaches the callback before the local object done goes out of scope.
    out->SetScheduledFrameCompletionCallback(nullptr);
    int matched = 0;
    for (const captured &x : cb.frames) {
        if (x.flags & bmdFrameHasNoInputSource)
            continue;
        // The position of the checksum gives k, from which the expected timecode and audio value
        // follow. A picture that was never sent ends the test.
        auto at = std::find(sent.begin(), sent.end(), x.crc);
        ASSERT_NE(at, sent.end());
        int k = int(at - sent.begin());
        EXPECT_EQ(x.timecode, "10:00:00:" + std::string(k < 10 ? "0" : "") + std::to_string(k));
        EXPECT_EQ(x.samples, 1920);
        EXPECT_EQ(x.first, k);
        matched++;
    }
    EXPECT_GE(matched, 15);
    alloc->Release();
    delete oprov;
    provider->Release();
    in->Release();
    out->Release();
}

} // namespace
