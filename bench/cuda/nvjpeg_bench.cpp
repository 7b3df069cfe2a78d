// JPEG encoding of one planar BGR picture per iteration, at the JPEG
// output's settings (quality 80, optimised Huffman tables, 4:4:4).
#include <vector>

#include <benchmark/benchmark.h>

#include <nvjpeg.h>

namespace {

void BM_encode(benchmark::State &st) {
    const int w = int(st.range(0)), h = int(st.range(1));
    // Rounds the row up to a multiple of 512 bytes: 1920 becomes 2048, 960 becomes 1024 and 480
    // becomes 512.
    const size_t pitch = (size_t(w) + 511) / 512 * 512;
    std::vector<unsigned char> planes[3];
    // Each plane gets a gradient of its own slope plus a 64-pixel checkerboard, so there are both
    // smooth areas and hard edges to encode. The cast wraps large sums: 1190 is stored as 166.
    for (int c = 0; c < 3; ++c) {
        planes[c].resize(pitch * size_t(h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                planes[c][y * pitch + x] = (unsigned char)((x * (c + 1) + y * 2) / 7 + ((x / 64 + y / 64) % 2) * 60);
    }
    nvjpegHandle_t hd;
    nvjpegEncoderState_t es;
    nvjpegEncoderParams_t ep;
    nvjpegCreateSimple(&hd);
    nvjpegEncoderStateCreate(hd, &es, nullptr);
    nvjpegEncoderParamsCreate(hd, &ep, nullptr);
    nvjpegEncoderParamsSetQuality(ep, 80, nullptr);
    nvjpegEncoderParamsSetOptimizedHuffman(ep, int(st.range(2)), nullptr);
    nvjpegEncoderParamsSetSamplingFactors(ep, NVJPEG_CSS_444, nullptr);
    nvjpegImage_t img{};
    for (int c = 0; c < 3; ++c) {
        img.channel[c] = planes[c].data();
        img.pitch[c] = pitch;
    }
    size_t len = 0;
    for (auto _ : st) {
        nvjpegEncodeImage(hd, es, ep, &img, NVJPEG_INPUT_BGR, w, h, nullptr);
        // With a null data pointer this yields only the length, so no output buffer is needed and
        // copying the bitstream out isn't timed.
        nvjpegEncodeRetrieveBitstream(hd, es, nullptr, &len, nullptr);
    }
    st.counters["bytes"] = double(len);
    nvjpegEncoderParamsDestroy(ep);
    nvjpegEncoderStateDestroy(es);
    nvjpegDestroy(hd);
}
// The third argument switches optimised Huffman tables; the two 1080-line cases differ only in
// that and show its cost.
BENCHMARK(BM_encode)->Args({1920, 1080, 1})->Args({1920, 1080, 0})->Args({960, 540, 1})->Args({480, 270, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
