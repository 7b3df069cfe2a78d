/*
 * Runs a private matrix server for a test and gives the test a client's view of its shared segment
 * and GPU frames. Starting launches the process, waits until its clock ticks, then attaches and
 * maps the frames; stopping detaches first and removes the segment once the server has ended. A
 * non-null seg_ means attached. Frame contents are protected by references: take a frame from the
 * pool, fill it, publish it and release it, or copy one out under a temporary reference.
 */
#include "tests/support/matrix/matrix_fixture.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cuda_runtime.h>

#include "matrix/client/vorlix_matrix.h"

namespace vorlix_test {

namespace {

// The segment of a private matrix directory, or -1 when there is none.
int segment_id(const std::string &path) {
    // ftok derives the key from the directory itself, so the path must still exist and the server
    // must use the same one.
    const key_t key = ftok(path.c_str(), MATRIX_FTOK_PROJ_ID);
    if (key == -1)
        return -1;
    // Size 0 without a create flag only looks a segment up and never makes one.
    return shmget(key, 0, 0);
}

struct lock_guard {
    matrix_segment *seg;
    explicit lock_guard(matrix_segment *s) : seg(s) { vorlix_matrix_lock(seg); }
    ~lock_guard() { vorlix_matrix_unlock(seg); }
};

} // namespace

std::string matrix_server_program() {
    if (const char *p = getenv("VORLIX_MATRIX_BIN"); p && *p)
        return p;
#ifdef VORLIX_MATRIX_BIN_DEFAULT
    return VORLIX_MATRIX_BIN_DEFAULT;
#else
    return "VorlixMatrix";
#endif
}

uint64_t matrix_frame_copy::pixel_yuva(int x, int y) const {
    uint64_t w = 0;
    // Rows advance by the stride, not the width: with a stride of 64, x = 2 and y = 1 gives 80.
    // Positions outside the copied bytes yield 0.
    const size_t off = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 8;
    if (x >= 0 && y >= 0 && off + 8 <= picture.size())
        memcpy(&w, picture.data() + off, 8);
    return w;
}

uint32_t matrix_frame_copy::pixel_bgra(int x, int y) const {
    uint32_t w = 0;
    const size_t off = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    if (x >= 0 && y >= 0 && off + 4 <= picture.size())
        memcpy(&w, picture.data() + off, 4);
    return w;
}

std::optional<std::string> matrix_frame_copy::meta_of(int type) const {
    for (const auto &[t, payload] : meta)
        if (t == type)
            return payload;
    return std::nullopt;
}

matrix_fixture::matrix_fixture(matrix_options opts)
    : opts_(std::move(opts)), dir_("vorlix-matrix"), frames_(MATRIX_FRAMES_MAX, nullptr) {
    // Chosen once, so a restarted server answers on the same port.
    port_ = opts_.port > 0 ? opts_.port : free_tcp_port();
}

matrix_fixture::~matrix_fixture() {
    detach();
    if (server_ && server_->running()) {
        server_->signal(SIGTERM);
        if (!server_->wait_exit(5s))
            server_->stop(0ms);
    }
    remove_segment();
}

bool matrix_fixture::start(std::chrono::milliseconds timeout) {
    if (server_ && server_->running())
        return false;
    std::vector<std::string> args = {"--matrix=" + dir_.path(), "--port=" + std::to_string(port_),
                                     "--pool_cnt=" + std::to_string(opts_.pool_cnt),
                                     "--log-file-name=" + dir_.file("VorlixMatrix.log")};
    if (!opts_.mode.empty())
        args.push_back("--mode=" + opts_.mode);
    if (opts_.bgra)
        args.push_back("--bgra");
    args.insert(args.end(), opts_.args.begin(), opts_.args.end());
    const std::string program = opts_.program.empty() ? matrix_server_program() : opts_.program;
    // Files the server writes to its temporary directory stay in ours.
    auto env = opts_.env;
    if (std::none_of(env.begin(), env.end(), [](const auto &kv) { return kv.first == "TMPDIR"; }))
        env.emplace_back("TMPDIR", dir_.path());
    reaper_add_segment(dir_.path(), MATRIX_FTOK_PROJ_ID);
    server_ = std::make_unique<process>(program, args, env,
                                        dir_.file("server-" + std::to_string(runs_++) + ".out"));
    if (!server_->start())
        return false;
    if (!attach(timeout)) {
        detach();
        return false;
    }
    return true;
}

bool matrix_fixture::attach(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The server zeroes the segment after creating it and publishes its pool
    // before the clock starts: register only after the first frame tick (the
    // inputs and outputs are latched then), watching through a plain mapping.
    for (;;) {
        if (!server_->running() || std::chrono::steady_clock::now() > deadline)
            return false;
        const int id = segment_id(dir_.path());
        if (id >= 0) {
            void *p = shmat(id, nullptr, SHM_RDONLY);
            if (p != reinterpret_cast<void *>(-1)) {
                // The pid must match and the count must cover one full frame: 1 tick, or 2 when
                // interlaced.
                const auto *s = static_cast<const matrix_segment *>(p);
                // A segment left by an earlier server (killed) is not this one's.
                const bool ticking =
                    __atomic_load_n(&s->pid, __ATOMIC_ACQUIRE) == server_->pid() &&
                    __atomic_load_n(&s->tick.count, __ATOMIC_ACQUIRE) >= (s->interlaced ? 2 : 1);
                shmdt(p);
                if (ticking)
                    break;
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    if (vorlix_matrix_attach(&seg_, dir_.path().c_str()) != 0) {
        seg_ = nullptr;
        return false;
    }
    // CUDA keeps the current device per host thread, so it is set before the mapping fills frames_
    // with device pointers.
    cudaSetDevice(0);
    vorlix_matrix_map(seg_, frames_.data());
    return true;
}

// Does nothing when already detached. The unmap still needs the table and the segment, so both are
// cleared after it; pointers from frame_ptr are dead from here on.
void matrix_fixture::detach() {
    if (!seg_)
        return;
    vorlix_matrix_unmap(seg_, frames_.data());
    std::fill(frames_.begin(), frames_.end(), nullptr);
    vorlix_matrix_detach(seg_);
    seg_ = nullptr;
}

void matrix_fixture::remove_segment() {
    // Only a segment created by one of our own servers is removed: another
    // test's directory could in theory map to the same key.
    const int id = segment_id(dir_.path());
    if (id < 0 || !server_)
        return;
    shmid_ds ds{};
    // shm_cpid is the creator's pid. After kill_server and a new start, a leftover segment can
    // still carry the killed server's pid, so that one is accepted too.
    if (shmctl(id, IPC_STAT, &ds) == 0 &&
        (ds.shm_cpid == server_->pid() || (killed_ > 0 && ds.shm_cpid == killed_)))
        shmctl(id, IPC_RMID, nullptr);
}

// Returns the exit status, also of a server that had already ended; -1 means never started, or
// forced to end after the timeout.
int matrix_fixture::stop(std::chrono::milliseconds timeout) {
    detach();
    if (!server_)
        return -1;
    if (server_->running())
        server_->signal(SIGTERM);
    const auto st = server_->wait_exit(timeout);
    if (!st) {
        server_->stop(0ms);
        remove_segment();
        return -1;
    }
    remove_segment();
    return *st;
}

// Unlike stop(), leaves the segment in place. The pid is remembered for remove_segment, since the
// next start replaces server_.
bool matrix_fixture::kill_server(std::chrono::milliseconds timeout) {
    detach();
    if (!server_)
        return false;
    killed_ = server_->pid();
    server_->signal(SIGKILL);
    return server_->wait_exit(timeout).has_value();
}

bool matrix_fixture::restart(std::chrono::milliseconds timeout) {
    stop();
    return start(timeout);
}

std::string matrix_fixture::log() const {
    return server_ ? server_->output() : std::string();
}

std::unique_ptr<rpc_client> matrix_fixture::rpc(std::chrono::milliseconds timeout) const {
    return std::make_unique<rpc_client>(port_, timeout);
}

// A device address, to be accessed through CUDA copies; null for an index out of range or when
// detached.
void *matrix_fixture::frame_ptr(int f) const {
    return f >= 0 && f < MATRIX_FRAMES_MAX ? frames_[f] : nullptr;
}

// Makes up a whole accessor body: 0 when detached, else the expression, whose value is copied out
// before the guard unlocks.
#define LOCKED_FIELD(expr)                                                                         \
    if (!seg_)                                                                                     \
        return {};                                                                                 \
    lock_guard g(seg_);                                                                            \
    return (expr)

int64_t matrix_fixture::tick_count() const {
    LOCKED_FIELD(seg_->tick.count);
}
int64_t matrix_fixture::tick_time() const {
    LOCKED_FIELD(seg_->tick.time);
}
int64_t matrix_fixture::tick_period() const {
    LOCKED_FIELD(seg_->tick.period);
}
int matrix_fixture::width() const {
    LOCKED_FIELD(seg_->width);
}
int matrix_fixture::height() const {
    LOCKED_FIELD(seg_->height);
}
int matrix_fixture::interlaced() const {
    LOCKED_FIELD(seg_->interlaced);
}
int matrix_fixture::frame_count() const {
    LOCKED_FIELD(seg_->frame_count);
}
int matrix_fixture::input_pending(int i) const {
    // -34 marks an index out of range, while a detached fixture gives 0.
    LOCKED_FIELD(i >= 0 && i < MATRIX_INPUTS ? seg_->inputs[i] : -34);
}
int matrix_fixture::input_latched(int i) const {
    LOCKED_FIELD(i >= 0 && i < MATRIX_INPUTS ? seg_->inputs_latched[i] : -34);
}
int matrix_fixture::output(int o) const {
    LOCKED_FIELD(o >= 0 && o < MATRIX_OUTPUTS ? seg_->outputs[o] : -34);
}
int matrix_fixture::route(int o) const {
    LOCKED_FIELD(o >= 0 && o < MATRIX_OUTPUTS ? seg_->inputs_src[o] : -34);
}
int matrix_fixture::refcount(int f) const {
    LOCKED_FIELD(f >= 0 && f < MATRIX_FRAMES_MAX ? seg_->frames[f].refcount : -34);
}

#undef LOCKED_FIELD

bool matrix_fixture::wait_ticks(int64_t n, std::chrono::milliseconds timeout) const {
    if (!seg_)
        return false;
    // At tick 100, n = 3 waits for 103 or more; >= matters because successive reads can skip a
    // value.
    const int64_t target = tick_count() + n;
    return wait_until([&] { return tick_count() >= target; }, timeout);
}

bool matrix_fixture::wait_frame_tick(std::chrono::milliseconds timeout) const {
    if (!seg_)
        return false;
    const int64_t start = tick_count();
    const bool il = interlaced() != 0;
    return wait_until(
        [&] {
            // When interlaced, only an even count ends the wait: from 7 it ends at 8, from 8 at
            // 10. Otherwise any change does.
            const int64_t c = tick_count();
            return c != start && (!il || (c & 1) == 0);
        },
        timeout);
}

std::optional<matrix_frame_copy> matrix_fixture::read_frame(int f) const {
    if (!seg_ || f < 0 || f >= MATRIX_FRAMES_MAX)
        return std::nullopt;
    {
        // The check and the new reference share one lock, so the frame cannot be freed between
        // them. The reference then covers the slow copy, which runs unlocked.
        lock_guard g(seg_);
        if (seg_->frames[f].refcount == 0)
            return std::nullopt;
        vorlix_matrix_frame_incref(seg_, f);
    }
    matrix_frame_copy c;
    c.index = f;
    c.width = seg_->width;
    c.height = seg_->height;
    c.stride = seg_->frames[f].stride;
    c.pixel_format = seg_->pixel_format;
    if (frames_[f]) {
        c.picture.resize(static_cast<size_t>(c.stride) * c.height);
        cudaMemcpy(c.picture.data(), frames_[f], c.picture.size(), cudaMemcpyDeviceToHost);
    }
    const matrix_frame &fr = seg_->frames[f];
    c.audio.assign(fr.audio, fr.audio + MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
    for (const matrix_meta &m : fr.meta)
        if (m.type != MATRIX_META_FREE) {
            // A payload may fill its slot without a terminator, so the length is bounded. meta
            // stops at the first zero byte, while meta_raw keeps the whole slot.
            c.meta.emplace_back(m.type, std::string(m.data, strnlen(m.data, sizeof(m.data))));
            c.meta_raw.emplace_back(m.type, std::string(m.data, sizeof(m.data)));
        }
    vorlix_matrix_frame_decref(seg_, f);
    return c;
}

namespace {

// get() returns a frame index with a reference to give back, or a negative error. It runs only
// after the null check, so the callers' lambdas need none.
template <typename Get>
std::optional<matrix_frame_copy> fetch(const matrix_fixture &m, matrix_segment *seg, Get get) {
    if (!seg)
        return std::nullopt;
    const int f = get();
    if (f < 0 || f >= MATRIX_FRAMES_MAX)
        return std::nullopt;
    // read_frame takes its own reference; ours keeps the frame alive meanwhile.
    auto c = m.read_frame(f);
    vorlix_matrix_frame_decref(seg, f);
    return c;
}

} // namespace

std::optional<matrix_frame_copy> matrix_fixture::fetch_input(int i) const {
    return fetch(*this, seg_, [&] { return vorlix_matrix_get_input(seg_, i); });
}

std::optional<matrix_frame_copy> matrix_fixture::fetch_output(int o) const {
    return fetch(*this, seg_, [&] { return vorlix_matrix_get_output(seg_, o); });
}

// The caller owns a reference to the returned frame and has to end with release(); a negative
// result means no frame, -22 when detached.
int matrix_fixture::pool_frame() const {
    return seg_ ? vorlix_matrix_frame_pool(seg_) : -22;
}

void matrix_fixture::write_picture(int f, const void *data, size_t size) const {
    // A non-null frame_ptr also implies an attached segment, as detach clears both.
    if (!frame_ptr(f))
        return;
    // Longer data is cut at one row more than read_frame copies back.
    const size_t cap = static_cast<size_t>(seg_->frames[f].stride) * (seg_->height + 1);
    cudaMemcpy(frames_[f], data, std::min(size, cap), cudaMemcpyHostToDevice);
}

void matrix_fixture::fill_yuva(int f, uint64_t word) const {
    if (!frame_ptr(f))
        return;
    const int stride = seg_->frames[f].stride;
    // Built in host memory and uploaded in one transfer. Bytes after the last pixel of a row stay
    // zero: width 4 with stride 64 gives 32 filled and 32 zero bytes.
    std::vector<uint8_t> pic(static_cast<size_t>(stride) * seg_->height);
    for (int y = 0; y < seg_->height; y++)
        for (int x = 0; x < seg_->width; x++)
            memcpy(pic.data() + static_cast<size_t>(y) * stride + x * 8, &word, 8);
    write_picture(f, pic.data(), pic.size());
}

// count is in 16-bit values over all channels, so 10 copies 20 bytes. Audio lies in the shared
// segment, so a plain memcpy does; values beyond count stay as they were.
void matrix_fixture::write_audio(int f, const int16_t *samples, size_t count) const {
    if (!seg_ || f < 0 || f >= MATRIX_FRAMES_MAX)
        return;
    int16_t *dst = seg_->frames[f].audio;
    const size_t cap = MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS;
    memcpy(dst, samples, std::min(count, cap) * sizeof(int16_t));
}

// Takes the first free slot; false means none was left. An overlong payload is cut to the slot.
// type must not be MATRIX_META_FREE, or the slot would still count as free.
bool matrix_fixture::add_meta(int f, int type, const std::string &payload) const {
    if (!seg_ || f < 0 || f >= MATRIX_FRAMES_MAX)
        return false;
    for (matrix_meta &m : seg_->frames[f].meta) {
        if (m.type != MATRIX_META_FREE)
            continue;
        memset(m.data, 0, sizeof(m.data));
        memcpy(m.data, payload.data(), std::min(payload.size(), sizeof(m.data)));
        m.type = type;
        return true;
    }
    return false;
}

int matrix_fixture::publish(int input, int f) const {
    return seg_ ? vorlix_matrix_set_input(seg_, input, f) : -22;
}

int matrix_fixture::release(int f) const {
    return seg_ ? vorlix_matrix_frame_decref(seg_, f) : -22;
}

// Writes everything before publish(), after which others may read the frame. The returned index
// carries no reference, so the frame may be reused once the matrix drops it.
int matrix_fixture::publish_frame(int input, const std::function<void(int f)> &picture,
                                  const std::vector<int16_t> &audio,
                                  const std::vector<std::pair<int, std::string>> &meta) const {
    const int f = pool_frame();
    if (f < 0)
        return f;
    picture(f);
    std::vector<int16_t> block = audio;
    // Pads with zeros or cuts to a full block, so no earlier audio of a reused frame survives.
    block.resize(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
    write_audio(f, block.data(), block.size());
    for (const auto &[type, payload] : meta)
        add_meta(f, type, payload);
    const int r = publish(input, f);
    // Released on failure as well, or the reference from the pool would be lost.
    release(f);
    return r < 0 ? r : f;
}

int matrix_fixture::publish_fill(int input, uint64_t word, const std::vector<int16_t> &audio,
                                 const std::vector<std::pair<int, std::string>> &meta) const {
    return publish_frame(input, [&](int f) { fill_yuva(f, word); }, audio, meta);
}

// Each try copies the whole frame from the device, so frames between two tries can be missed.
// Gives the first copy that pred accepts, or nothing after the timeout.
std::optional<matrix_frame_copy>
matrix_fixture::wait_input(int i, const std::function<bool(const matrix_frame_copy &)> &pred,
                           std::chrono::milliseconds timeout) const {
    std::optional<matrix_frame_copy> hit;
    wait_until(
        [&] {
            auto f = fetch_input(i);
            if (f && pred(*f)) {
                hit = std::move(f);
                return true;
            }
            return false;
        },
        timeout);
    return hit;
}

} // namespace vorlix_test
