// nvJPEG encoder subset on libjpeg-turbo.
//
// The planar (or interleaved) RGB picture is converted to full-range YCbCr
// (the JFIF equations, in the fixed point libjpeg itself uses) eight lines at
// a time and fed to libjpeg as raw data, so libjpeg does no colour conversion
// or resampling of its own. One compressor per encoder state is kept and
// reused for every picture; its output goes into a buffer that is kept too.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include <cuda_runtime.h>
#include <nvjpeg.h>

// The encoder calls only ask that the handle is not null; what a picture needs lives in the
// encoder state and the parameters.
struct nvjpegHandle {
    nvjpegBackend_t backend;
    nvjpegDevAllocator_t allocator;
};

// The defaults are usable as they are. Nothing here belongs to a particular encoder state, and
// encoding only reads it.
struct nvjpegEncoderParams {
    int quality = 70;
    int optimized_huffman = 0;
    nvjpegChromaSubsampling_t css = NVJPEG_CSS_444;
};

namespace {

// The libjpeg part must stay the first member, because on_error_exit casts the pointer to it back
// to the whole struct. The jump target is valid only while the function that called setjmp is
// still running, so each function that can raise an error sets it anew.
struct error_mgr {
    jpeg_error_mgr pub;
    jmp_buf env;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect this handler to return, and its default one ends the process. The
// message is formatted before the jump, while the error's parameters are still in place.
void on_error_exit(j_common_ptr cinfo) {
    auto *e = reinterpret_cast<error_mgr *>(cinfo->err);
    e->pub.format_message(cinfo, e->message);
    std::longjmp(e->env, 1);
}

// Keeps libjpeg's warnings off stderr, where its default handler prints them.
void on_output_message(j_common_ptr) {}

}  // namespace

// The compressor holds pointers to err, dest and the state itself, so a state must never be copied
// or moved. The vectors only grow: out.size() is the room available, while out_len is the length
// of the finished bitstream, 0 when there is none.
struct nvjpegEncoderState {
    jpeg_compress_struct cinfo;
    error_mgr err;
    jpeg_destination_mgr dest;
    std::vector<unsigned char> out;
    size_t out_len = 0;
    // The picture as YCbCr planes, padded to whole blocks.
    std::vector<unsigned char> planes[3];
    // The standard Huffman tables. jpeg_set_defaults keeps tables that are
    // already allocated, so after an optimised picture the optimised tables
    // would otherwise stay, and lack codes the next picture needs.
    JHUFF_TBL std_dc[2], std_ac[2];
};

namespace {

constexpr int k_scale_bits = 16;
constexpr int k_one_half = 1 << (k_scale_bits - 1);
// Rounds to the nearest 1/65536. The luma weights become 19595, 38470 and 7471, which add up to
// exactly 65536, so white stays 255.
constexpr int fix(double x) { return int(x * (1 << k_scale_bits) + 0.5); }

constexpr int k_y_r = fix(0.29900), k_y_g = fix(0.58700), k_y_b = fix(0.11400);
constexpr int k_cb_r = fix(0.16874), k_cb_g = fix(0.33126), k_cb_b = fix(0.50000);
constexpr int k_cr_r = fix(0.50000), k_cr_g = fix(0.41869), k_cr_b = fix(0.08131);
// The missing 1 keeps the largest chroma value in a byte. Pure blue gives 32768 * 255 + 8421375 =
// 16777215, which shifts down to 255; with a full half it would be 256 and wrap to 0.
constexpr int k_cbcr_offset = (128 << k_scale_bits) + k_one_half - 1;

// Where the colour samples of a picture are.
struct rgb_source {
    const unsigned char *r, *g, *b;
    size_t pitch_r, pitch_g, pitch_b;
};

// Gives all four layouts one form, so the kernel always reads r, g and b. Interleaved input uses
// three pointers into the same line, one byte apart, and relies on a step of 3. Formats outside
// the four are refused by valid_input before this runs.
rgb_source source_of(const nvjpegImage_t &img, nvjpegInputFormat_t fmt) {
    switch (fmt) {
    case NVJPEG_INPUT_RGB:
        return {img.channel[0], img.channel[1], img.channel[2], img.pitch[0], img.pitch[1],
                img.pitch[2]};
    case NVJPEG_INPUT_BGR:
        return {img.channel[2], img.channel[1], img.channel[0], img.pitch[2], img.pitch[1],
                img.pitch[0]};
    case NVJPEG_INPUT_RGBI:
        return {img.channel[0], img.channel[0] + 1, img.channel[0] + 2, img.pitch[0], img.pitch[0],
                img.pitch[0]};
    case NVJPEG_INPUT_BGRI:
    default:
        return {img.channel[0] + 2, img.channel[0] + 1, img.channel[0], img.pitch[0], img.pitch[0],
                img.pitch[0]};
    }
}

// One pixel of the padded YCbCr planes; the padding repeats the last column
// and line, so the last blocks have no false edge. Step is 1 for planar and 3
// for interleaved input.
template <int Step>
VORLIX_KERNEL void cu_jpeg_rgb_to_ycc(VORLIX_THREAD t, rgb_source s, int width, int height,
                                      int padded_w, int padded_h, unsigned char *y_plane,
                                      unsigned char *cb_plane, unsigned char *cr_plane) {
    const int x = int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    const int y = int(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    // The grid is rounded up to blocks of 32 columns, so some threads fall outside the plane. A
    // width of 100 is padded to 104 but covered by 128 columns, and columns 104 to 127 stop here.
    if (x >= padded_w || y >= padded_h) return;
    // Clamping makes the padding: at width 100, columns 100 to 103 all read column 99, which is
    // byte offset 297 in interleaved input.
    const size_t sx = size_t(x < width ? x : width - 1) * Step;
    const size_t sy = size_t(y < height ? y : height - 1);
    const int r = s.r[sy * s.pitch_r + sx], g = s.g[sy * s.pitch_g + sx],
              b = s.b[sy * s.pitch_b + sx];
    // Output lines are packed at padded_w bytes, the same stride compress uses for its line
    // pointers.
    const size_t o = size_t(y) * size_t(padded_w) + size_t(x);
    // No clamping is needed: the weights and offsets keep all three sums between 0 and 255 after
    // the shift.
    y_plane[o] = (unsigned char)((k_y_r * r + k_y_g * g + k_y_b * b + k_one_half) >> k_scale_bits);
    cb_plane[o] =
        (unsigned char)((-k_cb_r * r - k_cb_g * g + k_cb_b * b + k_cbcr_offset) >> k_scale_bits);
    cr_plane[o] =
        (unsigned char)((k_cr_r * r - k_cr_g * g - k_cr_b * b + k_cbcr_offset) >> k_scale_bits);
}

// Runs from jpeg_start_compress. Writing starts at the front again, so the previous bitstream is
// overwritten, and a buffer that grew for an earlier picture is used at its full size.
void dest_init(j_compress_ptr cinfo) {
    auto *s = static_cast<nvjpegEncoderState *>(cinfo->client_data);
    if (s->out.size() < 65536) s->out.resize(65536);
    cinfo->dest->next_output_byte = s->out.data();
    cinfo->dest->free_in_buffer = s->out.size();
}

// libjpeg calls this when the buffer is full, so its whole size counts as used. Resizing keeps
// those bytes but may move them, which is why the write pointer is taken anew: 65536 bytes become
// 131072, with the second half free. Returning FALSE would suspend the compressor.
boolean dest_empty(j_compress_ptr cinfo) {
    auto *s = static_cast<nvjpegEncoderState *>(cinfo->client_data);
    const size_t used = s->out.size();
    s->out.resize(used * 2);
    cinfo->dest->next_output_byte = s->out.data() + used;
    cinfo->dest->free_in_buffer = s->out.size() - used;
    return TRUE;
}

// Runs from jpeg_finish_compress and turns the room left into a length: 131072 bytes with 31072
// free make a bitstream of 100000. After an error it does not run, and out_len stays 0.
void dest_term(j_compress_ptr cinfo) {
    auto *s = static_cast<nvjpegEncoderState *>(cinfo->client_data);
    s->out_len = s->out.size() - cinfo->dest->free_in_buffer;
}

// The sizes are checked first, so the casts to size_t below only see positive values. A pitch must
// cover one line of samples: at width 1920 that is 1920 bytes per planar channel and 5760 for
// interleaved input.
bool valid_input(const nvjpegImage_t *src, nvjpegInputFormat_t fmt, int width, int height) {
    if (!src || width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION ||
        height > JPEG_MAX_DIMENSION)
        return false;
    switch (fmt) {
    case NVJPEG_INPUT_RGB:
    case NVJPEG_INPUT_BGR:
        for (int c = 0; c < 3; ++c)
            if (!src->channel[c] || src->pitch[c] < size_t(width)) return false;
        return true;
    case NVJPEG_INPUT_RGBI:
    case NVJPEG_INPUT_BGRI:
        return src->channel[0] && src->pitch[0] >= size_t(width) * 3;
    default:
        return false;
    }
}

// libjpeg reports failures by longjmp: this function holds no object with a
// destructor between setjmp and the calls that may jump.
nvjpegStatus_t compress(nvjpegEncoderState *s, const nvjpegEncoderParams *p,
                        const nvjpegImage_t *src, nvjpegInputFormat_t fmt, int width, int height,
                        cudaStream_t stream) {
    jpeg_compress_struct *ci = &s->cinfo;
    // Rounds up to whole 8x8 blocks: 1366 becomes 1368, while 768 stays as it is.
    const int padded_w = (width + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
    const int padded_h = (height + DCTSIZE - 1) / DCTSIZE * DCTSIZE;
    const size_t plane_size = size_t(padded_w) * size_t(padded_h);
    // A plane left larger by an earlier picture does no harm, since lines are addressed by the
    // current padded_w.
    for (auto &pl : s->planes)
        if (pl.size() < plane_size) pl.resize(plane_size);
    // The colour conversion runs on the stand-in's cores; libjpeg then reads
    // the planes in place.
    const dim3 block(32, 8);
    // The padded height is already a multiple of 8, so only the width needs rounding: 1368 gives
    // 43 blocks, or 1376 columns.
    const dim3 grid(unsigned(padded_w + 31) / 32, unsigned(padded_h) / 8);
    const rgb_source rs = source_of(*src, fmt);
    const bool planar = fmt == NVJPEG_INPUT_RGB || fmt == NVJPEG_INPUT_BGR;
    const cudaError_t e =
        planar ? vorlix_cuda_launch<cu_jpeg_rgb_to_ycc<1>>(grid, block, stream, rs, width, height,
                                                           padded_w, padded_h, s->planes[0].data(),
                                                           s->planes[1].data(), s->planes[2].data())
               : vorlix_cuda_launch<cu_jpeg_rgb_to_ycc<3>>(grid, block, stream, rs, width, height,
                                                           padded_w, padded_h, s->planes[0].data(),
                                                           s->planes[1].data(), s->planes[2].data());
    // libjpeg has not been touched yet, so there is nothing to abort.
    if (e != cudaSuccess) return NVJPEG_STATUS_EXECUTION_FAILED;
    JSAMPROW lines[3][DCTSIZE];
    // jpeg_write_raw_data takes one list of line pointers per component, in the order Y, Cb, Cr.
    JSAMPARRAY planes[3] = {lines[0], lines[1], lines[2]};

    s->out_len = 0;
    // A libjpeg error in any call below lands here. Aborting returns the compressor to its idle
    // state so that the next picture can use it, and the zero length keeps a partial bitstream
    // from being retrieved.
    if (setjmp(s->err.env)) {
        jpeg_abort_compress(ci);
        s->out_len = 0;
        return NVJPEG_STATUS_EXECUTION_FAILED;
    }
    // The true size goes into the header, not the padded one, so decoders cut the padding off.
    ci->image_width = JDIMENSION(width);
    ci->image_height = JDIMENSION(height);
    ci->input_components = 3;
    ci->in_color_space = JCS_RGB;
    // Needs in_color_space to be set, and resets the coding options, so every setting below has to
    // follow it.
    jpeg_set_defaults(ci);
    // The contents are copied rather than the pointers, because the compressor's own memory pool
    // owns its tables.
    for (int t = 0; t < 2; ++t) {
        *ci->dc_huff_tbl_ptrs[t] = s->std_dc[t];
        *ci->ac_huff_tbl_ptrs[t] = s->std_ac[t];
    }
    jpeg_set_colorspace(ci, JCS_YCbCr);
    // TRUE limits the quantisation values to 255, as baseline JPEG requires at low qualities.
    jpeg_set_quality(ci, p->quality, TRUE);
    // With optimisation libjpeg gathers symbol statistics over the whole picture first, and writes
    // the coded data in jpeg_finish_compress.
    ci->optimize_coding = p->optimized_huffman ? TRUE : FALSE;
    ci->raw_data_in = TRUE;
    ci->dct_method = JDCT_ISLOW;
    // jpeg_set_colorspace gives luma a factor of 2 in both directions, so this must come after it.
    // With all factors at 1 the three planes have equal size and one row of blocks is 8 lines.
    for (int c = 0; c < 3; ++c) {
        ci->comp_info[c].h_samp_factor = 1;
        ci->comp_info[c].v_samp_factor = 1;
    }
    // TRUE writes all the tables, so each bitstream is a complete JPEG even though the compressor
    // is reused.
    jpeg_start_compress(ci, TRUE);
    // Each call takes exactly one row of blocks. A height of 1083 is padded to 1088 and takes 136
    // calls, the number libjpeg expects for that height.
    for (int y0 = 0; y0 < padded_h; y0 += DCTSIZE) {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < DCTSIZE; ++k)
                lines[c][k] = s->planes[c].data() + size_t(y0 + k) * size_t(padded_w);
        jpeg_write_raw_data(ci, planes, DCTSIZE);
    }
    jpeg_finish_compress(ci);
    return NVJPEG_STATUS_SUCCESS;
}

}  // namespace

nvjpegStatus_t nvjpegCreate(nvjpegBackend_t backend, nvjpegDevAllocator_t *dev_allocator,
                            nvjpegHandle_t *handle) {
    if (!handle) return NVJPEG_STATUS_INVALID_PARAMETER;
    if (backend != NVJPEG_BACKEND_DEFAULT && backend != NVJPEG_BACKEND_HYBRID &&
        backend != NVJPEG_BACKEND_GPU_HYBRID)
        return NVJPEG_STATUS_INVALID_PARAMETER;
    // An allocator must bring both functions; half a pair is refused.
    if (dev_allocator && (!dev_allocator->dev_malloc || !dev_allocator->dev_free))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    // Pictures are read where they lie, so the allocator is kept but not
    // needed: every buffer of the encoder is host memory.
    *handle = new nvjpegHandle{backend, dev_allocator ? *dev_allocator : nvjpegDevAllocator_t{}};
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegCreateSimple(nvjpegHandle_t *handle) {
    return nvjpegCreate(NVJPEG_BACKEND_DEFAULT, nullptr, handle);
}

// Encoder states and parameters are not tied to the handle and have to be destroyed by their own
// calls.
nvjpegStatus_t nvjpegDestroy(nvjpegHandle_t handle) {
    if (!handle) return NVJPEG_STATUS_INVALID_PARAMETER;
    delete handle;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncoderStateCreate(nvjpegHandle_t handle, nvjpegEncoderState_t *state,
                                        cudaStream_t stream) {
    if (!handle || !state || !vorlix_cuda_stream_valid(stream))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    auto *s = new nvjpegEncoderState;
    std::memset(&s->cinfo, 0, sizeof s->cinfo);
    // The error handlers must be in place before jpeg_create_compress, which can already fail and
    // keeps the err pointer it finds.
    s->cinfo.err = jpeg_std_error(&s->err.pub);
    s->err.pub.error_exit = on_error_exit;
    s->err.pub.output_message = on_output_message;
    if (setjmp(s->err.env)) {
        delete s;
        return NVJPEG_STATUS_INTERNAL_ERROR;
    }
    jpeg_create_compress(&s->cinfo);
    s->cinfo.in_color_space = JCS_RGB;
    s->cinfo.input_components = 3;
    // Called here only to have the standard Huffman tables set up, so they can be saved before an
    // optimised picture replaces them.
    jpeg_set_defaults(&s->cinfo);
    for (int t = 0; t < 2; ++t) {
        s->std_dc[t] = *s->cinfo.dc_huff_tbl_ptrs[t];
        s->std_ac[t] = *s->cinfo.ac_huff_tbl_ptrs[t];
    }
    // The destination callbacks find the state through this pointer.
    s->cinfo.client_data = s;
    s->dest.init_destination = dest_init;
    s->dest.empty_output_buffer = dest_empty;
    s->dest.term_destination = dest_term;
    s->cinfo.dest = &s->dest;
    *state = s;
    return NVJPEG_STATUS_SUCCESS;
}

// The compressor's own memory goes first, since its struct lies inside the state that is deleted
// next.
nvjpegStatus_t nvjpegEncoderStateDestroy(nvjpegEncoderState_t state) {
    if (!state) return NVJPEG_STATUS_INVALID_PARAMETER;
    jpeg_destroy_compress(&state->cinfo);
    delete state;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncoderParamsCreate(nvjpegHandle_t handle, nvjpegEncoderParams_t *params,
                                         cudaStream_t stream) {
    if (!handle || !params || !vorlix_cuda_stream_valid(stream))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    *params = new nvjpegEncoderParams;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncoderParamsDestroy(nvjpegEncoderParams_t params) {
    if (!params) return NVJPEG_STATUS_INVALID_PARAMETER;
    delete params;
    return NVJPEG_STATUS_SUCCESS;
}

// A refused value leaves the earlier quality in place.
nvjpegStatus_t nvjpegEncoderParamsSetQuality(nvjpegEncoderParams_t params, const int quality,
                                             cudaStream_t stream) {
    if (!params || quality < 1 || quality > 100 || !vorlix_cuda_stream_valid(stream))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    params->quality = quality;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncoderParamsSetOptimizedHuffman(nvjpegEncoderParams_t params,
                                                      const int optimized, cudaStream_t stream) {
    if (!params || !vorlix_cuda_stream_valid(stream)) return NVJPEG_STATUS_INVALID_PARAMETER;
    // Any nonzero value turns optimisation on.
    params->optimized_huffman = optimized != 0;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncoderParamsSetSamplingFactors(nvjpegEncoderParams_t params,
                                                     const nvjpegChromaSubsampling_t chroma,
                                                     cudaStream_t stream) {
    if (!params || !vorlix_cuda_stream_valid(stream)) return NVJPEG_STATUS_INVALID_PARAMETER;
    // Only full-resolution chroma is implemented.
    if (chroma != NVJPEG_CSS_444) return NVJPEG_STATUS_JPEG_NOT_SUPPORTED;
    params->css = chroma;
    return NVJPEG_STATUS_SUCCESS;
}

nvjpegStatus_t nvjpegEncodeImage(nvjpegHandle_t handle, nvjpegEncoderState_t state,
                                 const nvjpegEncoderParams_t params, const nvjpegImage_t *source,
                                 nvjpegInputFormat_t input_format, int image_width,
                                 int image_height, cudaStream_t stream) {
    if (!handle || !state || !params || !vorlix_cuda_stream_valid(stream))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    // Cleared before the picture is checked, so a refused picture does not leave the previous
    // bitstream to be taken for its own. A null handle or parameters, or an invalid stream,
    // returns earlier and keeps it.
    state->out_len = 0;
    if (!valid_input(source, input_format, image_width, image_height))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    return compress(state, params, source, input_format, image_width, image_height, stream);
}

// Meant to be called twice: once with data null to learn the length, then with a buffer of that
// size. The length is 0 when nothing has been encoded or the last encoding failed.
nvjpegStatus_t nvjpegEncodeRetrieveBitstream(nvjpegHandle_t handle, nvjpegEncoderState_t state,
                                             unsigned char *data, size_t *length,
                                             cudaStream_t stream) {
    if (!handle || !state || !length || !vorlix_cuda_stream_valid(stream))
        return NVJPEG_STATUS_INVALID_PARAMETER;
    if (!data) {
        *length = state->out_len;
        return NVJPEG_STATUS_SUCCESS;
    }
    // Neither data nor *length is changed here, so the caller can ask for the length and try
    // again.
    if (*length < state->out_len) return NVJPEG_STATUS_INVALID_PARAMETER;
    // The state keeps its bitstream, so it can be retrieved again until the next picture is
    // encoded.
    std::memcpy(data, state->out.data(), state->out_len);
    *length = state->out_len;
    return NVJPEG_STATUS_SUCCESS;
}
