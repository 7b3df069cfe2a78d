// ndi_probe: NDI sources and receivers for tests and operators.
//   ndi_probe send NAME [--sources=N] [--fourcc=F] [--size=WxH] [--stride=BYTES]
//                       [--rate=N/D] [--tone=HZ] [--seconds=S]
//       announces N sources (NAME, NAME-1, ...) sending 8 colour bars in F
//       (BGRA, BGRX, UYVY or UYVA) and a -20 dBFS sine on 8 channels
//   ndi_probe recv NAME [--frames=N]
//       one JSON line per frame received from source NAME, in order
//   ndi_probe list
//       "name | URL" per source seen
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ndi_lib.h"
#include "ndi_wire.h"

namespace {

// Announces test sources, prints what one source sends, or lists the sources seen, depending on
// the first argument. The sender prepares its pictures once, then for every frame period generates
// audio and submits both to each sender. The receiver uses NDI discovery only to find the address,
// then reads the frames from a loopback socket itself and prints one JSON line for each. Both
// loops end when the signal handler sets the stop flag. Wrong usage exits with 2, other failures
// with 1.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// The search starts at argv[3], after the mode and NAME. Only the --name=value form matches, the
// first match wins, and the result points into argv: --size=640x360 gives "640x360". Null means
// the option was not given, so the caller keeps its default.
const char *arg_value(int argc, char **argv, const char *name) {
    size_t n = strlen(name);
    for (int i = 3; i < argc; i++)
        if (strncmp(argv[i], name, n) == 0 && argv[i][n] == '=')
            return argv[i] + n + 1;
    return nullptr;
}

// Returns the exit status, so callers can write return usage().
int usage() {
    fprintf(stderr, "usage: ndi_probe send NAME [--sources=N] [--fourcc=F] [--size=WxH] "
                    "[--stride=BYTES] [--rate=N/D] [--tone=HZ] [--seconds=S]\n"
                    "       ndi_probe recv NAME [--frames=N]\n"
                    "       ndi_probe list\n");
    return 2;
}

// 75% bars: white, yellow, cyan, green, magenta, red, blue, black.
const uint8_t kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                             {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};

// BT.709 in limited range: luma spans 16 to 235 and chroma is centred on 128. The white bar, 191
// in each channel, gives Y = 180 and Cb = Cr = 128. The divisors are 2 * (1 - 0.0722) and 2 * (1 -
// 0.2126), which scale the differences to -0.5..0.5.
void ycbcr709(const uint8_t rgb[3], uint8_t *y, uint8_t *cb, uint8_t *cr) {
    double r = rgb[0] / 255.0, g = rgb[1] / 255.0, b = rgb[2] / 255.0;
    double Y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    *y = uint8_t(lround(16 + 219 * Y));
    *cb = uint8_t(lround(128 + 224 * (b - Y) / 1.8556));
    *cr = uint8_t(lround(128 + 224 * (r - Y) / 1.5748));
}

std::vector<uint8_t> make_picture(uint32_t fourcc, int w, int h, int stride) {
    size_t size = size_t(stride) * size_t(h);
    // UYVA carries a separate alpha plane of w * h bytes after the stride * h bytes of picture.
    if (fourcc == NDIlib_FourCC_type_UYVA)
        size += size_t(w) * size_t(h);
    std::vector<uint8_t> p(size, 0);
    const int bpp = (fourcc == NDIlib_FourCC_type_BGRA || fourcc == NDIlib_FourCC_type_BGRX) ? 4 : 2;
    // A stride below the picture's width (a malformed source) fills what it holds.
    const int cols = stride / bpp < w ? stride / bpp : w;
    for (int y = 0; y < h; y++) {
        uint8_t *row = p.data() + size_t(y) * size_t(stride);
        for (int x = 0; x < cols; x++) {
            // The bar index is x * 8 / w: at width 1920, x = 239 is still bar 0 and x = 240 starts
            // bar 1. Bytes of a row beyond cols stay 0.
            const uint8_t *c = kBars[x * 8 / w];
            if (fourcc == NDIlib_FourCC_type_BGRA || fourcc == NDIlib_FourCC_type_BGRX) {
                row[4 * x] = c[2];
                row[4 * x + 1] = c[1];
                row[4 * x + 2] = c[0];
                row[4 * x + 3] = 255;
            } else {
                uint8_t Y, cb, cr;
                ycbcr709(c, &Y, &cb, &cr);
                // Two pixels share one Cb and one Cr: an even pixel stores Cb, the odd one after
                // it Cr, each followed by its own luma, giving the byte order Cb Y Cr Y.
                row[2 * x] = (x & 1) ? cr : cb;
                row[2 * x + 1] = Y;
            }
        }
    }
    if (fourcc == NDIlib_FourCC_type_UYVA)
        memset(p.data() + size_t(stride) * size_t(h), 255, size_t(w) * size_t(h));
    return p;
}

int do_send(int argc, char **argv) {
    const std::string name = argv[2];
    int sources = 1, w = 1920, h = 1080, stride = 0, rn = 25, rd = 1;
    double tone = 1000, seconds = 0;
    uint32_t fourcc = NDIlib_FourCC_type_BGRA;
    if (const char *v = arg_value(argc, argv, "--sources"))
        sources = atoi(v);
    if (const char *v = arg_value(argc, argv, "--fourcc")) {
        if (strlen(v) != 4)
            return usage();
        fourcc = NDI_LIB_FOURCC(v[0], v[1], v[2], v[3]);
    }
    if (const char *v = arg_value(argc, argv, "--size"))
        if (sscanf(v, "%dx%d", &w, &h) != 2)
            return usage();
    if (const char *v = arg_value(argc, argv, "--rate"))
        if (sscanf(v, "%d/%d", &rn, &rd) != 2)
            return usage();
    if (const char *v = arg_value(argc, argv, "--tone"))
        tone = atof(v);
    if (const char *v = arg_value(argc, argv, "--seconds"))
        seconds = atof(v);
    const int bpp = (fourcc == NDIlib_FourCC_type_BGRA || fourcc == NDIlib_FourCC_type_BGRX) ? 4 : 2;
    // The default depends on the final size and format, so it comes after both are parsed.
    // --stride replaces it as given, even with less than a full row.
    stride = w * bpp;
    if (const char *v = arg_value(argc, argv, "--stride"))
        stride = atoi(v);
    if (sources < 1 || sources > 1000 || w < 2 || h < 1 || w > 7680 || h > 4320 || rn <= 0 ||
        rd <= 0 || stride < 0 || stride > 8 * 7680)
        return usage();

    std::vector<NDIlib_send_instance_t> senders;
    for (int i = 0; i < sources; i++) {
        std::string n = i == 0 ? name : name + "-" + std::to_string(i);
        // The two false flags turn off the library's own clocking of video and audio, since the
        // loop below sets the pace.
        NDIlib_send_create_t s{n.c_str(), nullptr, false, false};
        senders.push_back(NDIlib_send_create(&s));
        if (!senders.back()) {
            fprintf(stderr, "ndi_probe: cannot create sender %s\n", n.c_str());
            return 1;
        }
    }
    // Printed only once every sender exists, so a parent process can wait for this line.
    printf("sending %d\n", sources);
    fflush(stdout);
    // An asynchronous send goes on using its buffer after the call returns, so the pictures must
    // outlive the sends. Alternating two means successive frames do not hand over the same memory.
    std::vector<uint8_t> pics[2] = {make_picture(fourcc, w, h, stride),
                                    make_picture(fourcc, w, h, stride)};
    // At 30000/1001 the period is 33366666 ns.
    const auto period = std::chrono::nanoseconds(int64_t(1e9) * rd / rn);
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::milliseconds(int64_t(seconds * 1000));
    int64_t frame = 0, carry = 0, phase = 0;
    std::vector<int16_t> audio;
    while (!g_stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        // The remainder is carried so that the audio keeps to 48000 samples a second on average.
        // At 30000/1001 the first frame gets 48048000 / 30000 = 1601 samples with 18000 left over,
        // and the second gets 1602 with 6000 left over.
        const int64_t exact = int64_t(48000) * rd + carry;
        const int n = int(exact / rn);
        carry = exact % rn;
        audio.assign(size_t(n) * 8, 0);
        for (int i = 0; i < n; i++) {
            // An amplitude of 3276.8 is a tenth of full scale, hence -20 dBFS. phase counts the
            // samples already sent, so the sine runs on unbroken across frames.
            int16_t v = int16_t(lround(3276.8 * sin(2 * M_PI * tone * double(phase + i) / 48000)));
            for (int c = 0; c < 8; c++)
                audio[size_t(i) * 8 + size_t(c)] = v;
        }
        phase += n;
        for (auto s : senders) {
            // Timecodes count units of 100 ns: at 25/1 frame 1 is 400000. The video frame below
            // carries the same value, which pairs it with this audio.
            NDIlib_audio_frame_interleaved_16s_t a{48000, 8, n, frame * 10000000 * rd / rn, 0,
                                                   audio.data()};
            NDIlib_util_send_send_audio_interleaved_16s(s, &a);
            NDIlib_video_frame_v2_t v{};
            v.xres = w;
            v.yres = h;
            v.FourCC = NDIlib_FourCC_video_type_e(fourcc);
            v.frame_rate_N = rn;
            v.frame_rate_D = rd;
            v.picture_aspect_ratio = float(16.0 / 9.0);
            v.frame_format_type = NDIlib_frame_format_type_progressive;
            v.timecode = frame * 10000000 * rd / rn;
            v.p_data = pics[frame & 1].data();
            v.line_stride_in_bytes = stride;
            NDIlib_send_send_video_async(s, &v);
        }
        frame++;
        // next advances by whole periods rather than from the current time, so a late frame is
        // caught up and the average rate holds.
        next += period;
        std::this_thread::sleep_until(next);
    }
    for (auto s : senders) {
        // The null frame makes the library finish with the last picture before the sender is
        // destroyed and the buffers are freed.
        NDIlib_send_send_video_async(s, nullptr);
        NDIlib_send_destroy(s);
    }
    return 0;
}

int do_recv(int argc, char **argv) {
    const std::string name = argv[2];
    // A negative value means no limit. Only video frames count towards it; audio lines are printed
    // in addition.
    long frames = -1;
    if (const char *v = arg_value(argc, argv, "--frames"))
        frames = atol(v);
    NDIlib_find_instance_t find = NDIlib_find_create_v2(nullptr);
    std::string url;
    // The 200 ms wait lets a stop signal be noticed between rounds; there is no other time limit.
    // The name must match in full, and the address is copied because the list belongs to the
    // finder, which is destroyed below.
    while (!g_stop && url.empty()) {
        NDIlib_find_wait_for_sources(find, 200);
        uint32_t n = 0;
        const NDIlib_source_t *s = NDIlib_find_get_current_sources(find, &n);
        for (uint32_t i = 0; i < n; i++)
            if (name == s[i].p_ndi_name)
                url = s[i].p_url_address;
    }
    NDIlib_find_destroy(find);
    if (url.empty())
        return 1;
    // The probe reads the stand-in's wire directly, so every frame is seen
    // as sent (a frame synchroniser would merge them).
    size_t colon = url.rfind(':');
    // Only the port after the last colon is used; the connection goes to the loopback address
    // whatever host the URL names.
    int fd = ndi_wire::connect_loopback(atoi(url.c_str() + colon + 1));
    if (fd < 0)
        return 1;
    long seen = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (!g_stop && (frames < 0 || seen < frames)) {
        ndi_wire::header h{};
        // A short read, a wrong magic or an oversized payload ends the loop, and the size is
        // checked before memory is allocated for it. The payload is then read in full so that the
        // next read starts on a header.
        if (!ndi_wire::read_all(fd, &h, sizeof h) || h.magic != ndi_wire::kMagic ||
            h.payload > ndi_wire::kMaxPayload)
            break;
        std::vector<uint8_t> data(h.payload);
        if (h.payload && !ndi_wire::read_all(fd, data.data(), h.payload))
            break;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        if (h.type == ndi_wire::kAudio) {
            printf("{\"kind\":\"audio\",\"samples\":%d,\"channels\":%d,\"sample_rate\":%d,"
                   "\"timecode\":%lld,\"peaks\":[",
                   h.samples, h.channels, h.sample_rate, (long long)h.timecode);
            // Samples are planar floats: channel c starts at c * samples, so with 1920 samples
            // channel 2 begins at index 3840.
            const float *p = reinterpret_cast<const float *>(data.data());
            for (int c = 0; c < h.channels; c++) {
                float peak = 0;
                for (int i = 0; i < h.samples; i++)
                    peak = std::max(peak, std::fabs(p[size_t(c) * size_t(h.samples) + size_t(i)]));
                printf("%s%.5f", c ? "," : "", double(peak));
            }
            printf("],\"t\":%.1f}\n", ms);
        } else {
            // The fifth byte stays zero and terminates the four letters for %s.
            char cc[5] = {};
            memcpy(cc, &h.fourcc, 4);
            const uint8_t *px = data.data();
            // The first four bytes are read as a little-endian number, or 0 if there are fewer. A
            // white BGRA bar, bytes 191 191 191 255, prints 4290756543.
            unsigned first = data.size() >= 4 ? unsigned(px[0]) | unsigned(px[1]) << 8 |
                                                    unsigned(px[2]) << 16 | unsigned(px[3]) << 24
                                              : 0;
            printf("{\"kind\":\"video\",\"xres\":%d,\"yres\":%d,\"fourcc\":\"%s\",\"stride\":%d,"
                   "\"rate\":\"%d/%d\",\"format\":\"%s\",\"aspect\":%.4f,\"timecode\":%lld,"
                   "\"first_pixel\":%u,\"t\":%.1f}\n",
                   h.xres, h.yres, cc, h.stride, h.rate_n, h.rate_d,
                   h.format == NDIlib_frame_format_type_progressive ? "progressive"
                   : h.format == NDIlib_frame_format_type_interleaved ? "interleaved"
                                                                      : "field",
                   double(h.aspect), (long long)h.timecode, first, ms);
            seen++;
        }
        // Each line is flushed so that a reader on a pipe sees the frame at once.
        fflush(stdout);
    }
    close(fd);
    return 0;
}

int do_list() {
    NDIlib_find_instance_t find = NDIlib_find_create_v2(nullptr);
    // Waits at most 500 ms for a change and prints the sources known by then. Finding none prints
    // nothing and still returns 0.
    NDIlib_find_wait_for_sources(find, 500);
    uint32_t n = 0;
    const NDIlib_source_t *s = NDIlib_find_get_current_sources(find, &n);
    // The strings belong to the finder, so they are printed before it is destroyed.
    for (uint32_t i = 0; i < n; i++)
        printf("%s | %s\n", s[i].p_ndi_name, s[i].p_url_address);
    NDIlib_find_destroy(find);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    // list takes no NAME, so it is handled before the check for three arguments. That check lets
    // do_send and do_recv read argv[2] without testing it.
    if (argc >= 2 && strcmp(argv[1], "list") == 0)
        return do_list();
    if (argc < 3)
        return usage();
    if (strcmp(argv[1], "send") == 0)
        return do_send(argc, argv);
    if (strcmp(argv[1], "recv") == 0)
        return do_recv(argc, argv);
    return usage();
}
