// Devices of the simulated card: the iterator, the device object and its
// small interfaces (attributes, status with timed changes and notifications,
// keyer, display modes).
#include <cstdlib>

#include "sim.h"

namespace dlsim {

// Builds the list on the first call, one device per configured entry and in the same order, then
// returns that same list. Initialisation of a function static runs once even when several threads
// ask at the same moment. The iterator hands out plain pointers into this list, which is why the
// devices must stay where they are.
std::vector<std::unique_ptr<device>> &devices() {
    // Never destroyed: card threads and the programs' last releases may run
    // while the process exits.
    static auto *list = new std::vector<std::unique_ptr<device>>([] {
        std::vector<std::unique_ptr<device>> l;
        const card_config &c = config();
        // One clock reading serves the whole list, so scripted times count from the same zero on
        // every device.
        int64_t now = now_raw_ns();
        for (size_t i = 0; i < c.devices.size(); i++) {
            auto d = std::make_unique<device>();
            d->index = int(i);
            // cfg points into the vector held by config(), so that vector must not be resized or
            // replaced while devices exist.
            d->cfg = &c.devices[i];
            d->opened_ns = now;
            l.push_back(std::move(d));
        }
        return l;
    }());
    return *list;
}

// Works out the present value of a status item from the clock at the time of the call; nothing is
// stored. The signal lock follows signal_lost, which the capture thread sets, and is answered
// before the configuration is looked at. For other items *known tells whether the value came from
// the configuration or a change already due.
int64_t device::status_value(uint32_t item, bool *known) {
    if (item == bmdDeckLinkStatusVideoInputSignalLocked) {
        *known = true;
        return signal_lost ? 0 : 1;
    }
    double t = double(now_raw_ns() - opened_ns) / 1e9;
    auto it = cfg->status.find(item);
    *known = it != cfg->status.end();
    int64_t v = *known ? it->second : 0;
    // The last due entry in list order wins, not the one with the latest time, so changes of one
    // item belong in ascending order. With a base value of 1 and changes to 0 at 5 s and to 1 at
    // 10 s, the result is 0 at 7 s and 1 at 12 s.
    for (const status_change &c : cfg->status_changes)
        if (c.item == item && c.at <= t) {
            v = c.value;
            *known = true;
        }
    return v;
}

namespace {

class display_mode_impl final : public card_object<IDeckLinkDisplayMode> {
  public:
    explicit display_mode_impl(const mode_desc *m) : m_(m) {}
    HRESULT GetName(const char **name) override {
        if (!name)
            return E_POINTER;
        *name = dup_string(m_->label);
        return S_OK;
    }
    BMDDisplayMode GetDisplayMode() override { return m_->code; }
    long GetWidth() override { return m_->width; }
    long GetHeight() override { return m_->height; }
    // The rate is given as a fraction, duration over scale: 1001 and 30000 mean 1001/30000 s per
    // frame. Either pointer may be null.
    HRESULT GetFrameRate(BMDTimeValue *d, BMDTimeScale *s) override {
        if (d)
            *d = m_->duration;
        if (s)
            *s = m_->scale;
        return S_OK;
    }
    BMDFieldDominance GetFieldDominance() override { return m_->dominance; }
    BMDDisplayModeFlags GetFlags() override { return 0; }

  private:
    const mode_desc *m_;
};

class mode_iterator_impl final : public card_object<IDeckLinkDisplayModeIterator> {
  public:
    explicit mode_iterator_impl(const device_config *c) : c_(c) {}
    HRESULT Next(IDeckLinkDisplayMode **mode) override {
        if (!mode)
            return E_POINTER;
        // The end is reported as S_FALSE with a null mode. The format change search in
        // capture_proc relies on that null to see that no mode matched.
        if (pos_ >= c_->modes.size()) {
            *mode = nullptr;
            return S_FALSE;
        }
        *mode = new display_mode_impl(c_->modes[pos_++]);
        return S_OK;
    }

  private:
    const device_config *c_;
    size_t pos_ = 0;
};

class attributes_impl final : public card_object<IDeckLinkProfileAttributes> {
  public:
    explicit attributes_impl(device *d) : d_(d) {}
    // Answers three flags from the configuration; other ids give E_INVALIDARG and leave *v
    // untouched.
    HRESULT GetFlag(BMDDeckLinkAttributeID id, bool *v) override {
        if (!v)
            return E_POINTER;
        switch (id) {
        case BMDDeckLinkSupportsInternalKeying:
            *v = d_->cfg->internal_keying;
            return S_OK;
        case BMDDeckLinkSupportsExternalKeying:
            *v = d_->cfg->external_keying;
            return S_OK;
        case BMDDeckLinkSupportsInputFormatDetection:
            *v = d_->cfg->format_detection;
            return S_OK;
        }
        return E_INVALIDARG;
    }
    HRESULT GetInt(BMDDeckLinkAttributeID, int64_t *) override { return E_INVALIDARG; }

  private:
    device *d_;
};

// Status values and the "stat" notifications of their timed changes.
class status_impl final : public card_object<IDeckLinkStatus, IDeckLinkNotification> {
  public:
    // The object holds nothing but the device pointer. The subscription lives in the device, so it
    // can be ended through another status_impl of the same device.
    explicit status_impl(device *d) : d_(d) {}
    HRESULT GetFlag(BMDDeckLinkStatusID id, bool *v) override {
        if (!v)
            return E_POINTER;
        bool known;
        int64_t x = d_->status_value(id, &known);
        if (!known)
            return E_FAIL;
        *v = x != 0;
        return S_OK;
    }
    HRESULT GetInt(BMDDeckLinkStatusID id, int64_t *v) override {
        if (!v)
            return E_POINTER;
        bool known;
        int64_t x = d_->status_value(id, &known);
        if (!known)
            return E_FAIL;
        *v = x;
        return S_OK;
    }
    // Accepts one subscriber per device; a second gets E_ACCESSDENIED. No reference is taken on
    // the callback here, so it has to stay alive until Unsubscribe returns.
    HRESULT Subscribe(BMDNotifications topic, IDeckLinkNotificationCallback *cb) override {
        if (topic != bmdStatusChanged || !cb)
            return E_INVALIDARG;
        std::unique_lock<std::mutex> lock(d_->status_mutex);
        if (d_->subscriber)
            return E_ACCESSDENIED;
        d_->subscriber = cb;
        // The stop flag is cleared before the thread starts, and the thread then waits for
        // status_mutex until this method returns, so it sees the subscriber and the flag already
        // set.
        d_->status_stop = false;
        d_->status_thread = std::thread(notify_proc, d_);
        return S_OK;
    }
    // Stops the notification thread in three steps: signal it under the lock, join it without the
    // lock, then clear the subscriber. Must not be called from within Notify, because the thread
    // would then join itself.
    HRESULT Unsubscribe(BMDNotifications topic, IDeckLinkNotificationCallback *cb) override {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(d_->status_mutex);
            if (topic != bmdStatusChanged || !cb || d_->subscriber != cb)
                return E_INVALIDARG;
            d_->status_stop = true;
            d_->status_cv.notify_all();
            t = std::move(d_->status_thread);
        }
        // The join happens outside status_mutex because notify_proc needs that mutex to see the
        // stop flag and leave.
        if (t.joinable())
            t.join();
        std::lock_guard<std::mutex> lock(d_->status_mutex);
        // Cleared after the join, so a new Subscribe is refused until the old thread has ended and
        // status_thread can be assigned again.
        d_->subscriber = nullptr;
        return S_OK;
    }

  private:
    // Calls Notify("stat", item) for every change that falls due while
    // subscribed; changes due before the subscription are not announced.
    static void notify_proc(device *d) {
        std::unique_lock<std::mutex> lock(d->status_mutex);
        std::vector<bool> done(d->cfg->status_changes.size());
        double start = double(now_raw_ns() - d->opened_ns) / 1e9;
        // Marks what was already due when the thread began, so the loop below treats those changes
        // as announced.
        for (size_t i = 0; i < done.size(); i++)
            done[i] = d->cfg->status_changes[i].at <= start;
        while (!d->status_stop) {
            double t = double(now_raw_ns() - d->opened_ns) / 1e9;
            double next = -1;
            for (size_t i = 0; i < done.size(); i++) {
                const status_change &c = d->cfg->status_changes[i];
                if (done[i])
                    continue;
                if (c.at <= t) {
                    done[i] = true;
                    IDeckLinkNotificationCallback *cb = d->subscriber;
                    // Notify runs without the lock, so a slow callback does not block Unsubscribe
                    // on another thread. The item is marked done first and is therefore announced
                    // once. A status query from the callback already sees the change, since
                    // status_value applies the same time limit.
                    lock.unlock();
                    cb->Notify(bmdStatusChanged, c.item, 0);
                    lock.lock();
                } else if (next < 0 || c.at < next) {
                    next = c.at;
                }
            }
            // The stop flag may have been set while the lock was released for Notify. Its wakeup
            // would then be lost, and the thread would sleep the full wait before ending.
            if (d->status_stop)
                break;
            // Sleeps until the nearest pending change, or 200 ms at a time when none is left. The
            // extra millisecond makes up for truncation: 0.0125 s to go gives 12 + 1 = 13 ms, so
            // the thread does not wake just short of the change.
            auto wait = next < 0 ? std::chrono::milliseconds(200)
                                 : std::chrono::milliseconds(int64_t((next - t) * 1000) + 1);
            d->status_cv.wait_for(lock, wait);
        }
    }
    device *d_;
};

class keyer_impl final : public card_object<IDeckLinkKeyer> {
  public:
    explicit keyer_impl(device *d) : d_(d) {}
    // Refuses a keying kind that the configuration does not offer. The keyer state is kept in the
    // device, so it outlasts this object.
    HRESULT Enable(bool external) override {
        if (external ? !d_->cfg->external_keying : !d_->cfg->internal_keying)
            return E_FAIL;
        d_->keyer_external = external;
        d_->keyer_enabled = true;
        return S_OK;
    }
    HRESULT SetLevel(uint8_t level) override {
        d_->keyer_level = level;
        return S_OK;
    }
    // Ramps are accepted without changing the stored level.
    HRESULT RampUp(uint32_t) override { return S_OK; }
    HRESULT RampDown(uint32_t) override { return S_OK; }
    HRESULT Disable() override {
        d_->keyer_enabled = false;
        return S_OK;
    }

  private:
    device *d_;
};

class decklink_impl final : public card_object<IDeckLink> {
  public:
    explicit decklink_impl(device *d) : d_(d) {}
    // The device's other interfaces are objects of their own, each handed out
    // with its own first reference.
    HRESULT QueryInterface(REFIID iid, void **ppv) override {
        // A null ppv is passed on here too, so the code below can write through ppv freely.
        if (iid == IID_IUnknown || !ppv)
            return answer(iid, ppv, {{IID_IUnknown, static_cast<IDeckLink *>(this)}});
        *ppv = nullptr;
        // Input and output depend on the configuration, and the keyer on at least one keying kind.
        // The status object has two interface bases, so it is cast to the requested one before it
        // becomes a void pointer; without the cast the caller could get the wrong base address.
        if (iid == IID_IDeckLinkOutput && d_->cfg->output) {
            *ppv = make_output(d_);
        } else if (iid == IID_IDeckLinkInput && d_->cfg->input) {
            *ppv = make_input(d_);
        } else if (iid == IID_IDeckLinkStatus) {
            *ppv = static_cast<IDeckLinkStatus *>(new status_impl(d_));
        } else if (iid == IID_IDeckLinkNotification) {
            *ppv = static_cast<IDeckLinkNotification *>(new status_impl(d_));
        } else if (iid == IID_IDeckLinkProfileAttributes) {
            *ppv = new attributes_impl(d_);
        } else if (iid == IID_IDeckLinkKeyer &&
                   (d_->cfg->internal_keying || d_->cfg->external_keying)) {
            *ppv = new keyer_impl(d_);
        }
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    HRESULT GetModelName(const char **name) override { return GetDisplayName(name); }
    HRESULT GetDisplayName(const char **name) override {
        if (!name)
            return E_POINTER;
        *name = dup_string(d_->cfg->name);
        return S_OK;
    }

  private:
    device *d_;
};

class iterator_impl final : public card_object<IDeckLinkIterator> {
  public:
    // Each iterator keeps its own position, so several can walk the shared device list
    // independently.
    HRESULT Next(IDeckLink **out) override {
        if (!out)
            return E_POINTER;
        auto &list = devices();
        if (pos_ >= list.size()) {
            *out = nullptr;
            return S_FALSE;
        }
        *out = new decklink_impl(list[pos_++].get());
        return S_OK;
    }

  private:
    size_t pos_ = 0;
};

} // namespace

// The iterator keeps the pointer without copying the configuration, so cfg must outlive it and the
// modes it returns.
IDeckLinkDisplayModeIterator *make_mode_iterator(const device_config *cfg) {
    return new mode_iterator_impl(cfg);
}

} // namespace dlsim

// C linkage and default visibility keep the symbol unmangled and exported, so a program that looks
// the function up by name can find it. The caller owns the returned reference.
extern "C" __attribute__((visibility("default"))) IDeckLinkIterator *
CreateDeckLinkIteratorInstance_0004(void) {
    return new dlsim::iterator_impl();
}
