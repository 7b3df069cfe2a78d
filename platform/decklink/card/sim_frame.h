// Output frames and their ancillary packet lists.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

#include "sim.h"

namespace dlsim {

// Counters of one output, shared with its frames (which may outlive it).
struct frame_counters {
    // The difference between the two is the number of frames still alive.
    std::atomic<int64_t> created{0}, destroyed{0};
};

// A frame holds one reference on its buffer and one on each attached packet. The mutex guards the
// timecodes and the packet list, which the program and the card may touch from different threads.
class video_frame_impl final : public card_frame_object<IDeckLinkMutableVideoFrame> {
  public:
    video_frame_impl(std::shared_ptr<frame_counters> c, int32_t w, int32_t h, int32_t row,
                     BMDPixelFormat fmt, BMDFrameFlags flags, IDeckLinkVideoBuffer *buf)
        : counters_(std::move(c)), width_(w), height_(h), row_(row), fmt_(fmt), flags_(flags),
          buffer_(buf) {
        // The frame takes its own reference; the creator keeps the one it had.
        buffer_->AddRef();
        ++counters_->created;
    }
    ~video_frame_impl() override {
        DetachAllPackets();
        buffer_->Release();
        ++counters_->destroyed;
    }

    long GetWidth() override { return width_; }
    long GetHeight() override { return height_; }
    long GetRowBytes() override { return row_; }
    BMDPixelFormat GetPixelFormat() override { return fmt_; }
    BMDFrameFlags GetFlags() override { return flags_; }
    HRESULT GetBytes(void **out) override {
        if (!out)
            return E_POINTER;
        return buffer_->GetBytes(out);
    }
    // Timecodes that were set cannot be read back through this interface; the card's side takes
    // them from timecodes().
    HRESULT GetTimecode(BMDTimecodeFormat, IDeckLinkTimecode **tc) override {
        if (tc)
            *tc = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetFlags(BMDFrameFlags f) override {
        flags_ = f;
        return S_OK;
    }
    // Keeps one timecode per format, so setting a format again replaces its value. Hours up to 23
    // and minutes and seconds up to 59 are accepted; the frame number is stored as given.
    HRESULT SetTimecodeFromComponents(BMDTimecodeFormat format, uint8_t h, uint8_t m, uint8_t s,
                                      uint8_t f, BMDTimecodeFlags) override {
        if (format != bmdTimecodeRP188Any && format != bmdTimecodeRP188LTC &&
            format != bmdTimecodeRP188VITC2 && format != bmdTimecodeVITC)
            return E_INVALIDARG;
        if (h > 23 || m > 59 || s > 59)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        timecodes_[format] = {h, m, s, f};
        return S_OK;
    }

    HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **out) override {
        if (!out)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *out = new packet_iterator_impl(packets_);
        return S_OK;
    }
    // Returns the first match in order of attachment, with a reference added for the caller.
    HRESULT GetFirstPacketByID(uint8_t did, uint8_t sdid, IDeckLinkAncillaryPacket **out) override {
        if (!out)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto *p : packets_)
            if (p->GetDID() == did && p->GetSDID() == sdid) {
                p->AddRef();
                *out = p;
                return S_OK;
            }
        *out = nullptr;
        return E_FAIL;
    }
    HRESULT AttachPacket(IDeckLinkAncillaryPacket *p) override {
        if (!p)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        // Packets are compared by address: the same object is refused twice, while two objects
        // with equal DID and SDID may both be attached.
        if (std::find(packets_.begin(), packets_.end(), p) != packets_.end())
            return E_INVALIDARG;
        p->AddRef();
        packets_.push_back(p);
        return S_OK;
    }
    // A null or unattached packet is not found in the list and gives E_INVALIDARG.
    HRESULT DetachPacket(IDeckLinkAncillaryPacket *p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(packets_.begin(), packets_.end(), p);
        if (it == packets_.end())
            return E_INVALIDARG;
        packets_.erase(it);
        p->Release();
        return S_OK;
    }
    HRESULT DetachAllPackets() override {
        std::vector<IDeckLinkAncillaryPacket *> p;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The list is emptied under the lock and released outside it. A last release may run
            // the program's own destructor, which could call back into this frame and would
            // otherwise block on the mutex.
            p.swap(packets_);
        }
        for (auto *x : p)
            x->Release();
        return S_OK;
    }

    struct tc {
        uint8_t h, m, s, f;
    };
    // Returns a copy, so the caller can read it without the lock.
    std::map<uint32_t, tc> timecodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timecodes_;
    }
    // The pointers carry no added references. They hold good while the packets stay attached and
    // the frame lives.
    std::vector<IDeckLinkAncillaryPacket *> packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // Yields null when the buffer does not supply an address. The memory belongs to the buffer, so
    // the pointer must not be used after the frame is gone.
    const uint8_t *bytes() {
        void *p = nullptr;
        buffer_->GetBytes(&p);
        return static_cast<const uint8_t *>(p);
    }

  private:
    std::shared_ptr<frame_counters> counters_;
    int32_t width_, height_, row_;
    BMDPixelFormat fmt_;
    BMDFrameFlags flags_;
    IDeckLinkVideoBuffer *buffer_;
    std::mutex mutex_;
    std::map<uint32_t, tc> timecodes_;
    std::vector<IDeckLinkAncillaryPacket *> packets_;
};

} // namespace dlsim
