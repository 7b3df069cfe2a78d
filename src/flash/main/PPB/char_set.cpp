// Character-set conversions to and from UTF-16 with iconv. Results are
// blocks of the browser's memory interface, freed by the plug-in.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_char_set_dev.h"
#include "pepper/ppb_memory.h"

const void *ppb_memory_dev_0_1_interface(void);

namespace {

// Result blocks come from this interface's MemAlloc and must go back through its MemFree, not
// free().
const PPB_Memory_Dev_0_1 *memory() {
    return static_cast<const PPB_Memory_Dev_0_1 *>(ppb_memory_dev_0_1_interface());
}

// Room for the terminating zeroes past the converted bytes.
constexpr size_t kTail = 4;

// One conversion into a zeroed block of out_size bytes (plus the zeroed
// tail); the block, or null when the conversion fails.
char *convert(iconv_t cd, const char *in, size_t in_size, size_t out_size, uint32_t *produced) {
    char *buf = static_cast<char *>(memory()->MemAlloc(static_cast<uint32_t>(out_size + kTail)));
    if (!buf)
        return nullptr;
    memset(buf, 0, out_size + kTail);
    // iconv's signature wants a non-const input pointer, though it only advances the pointer and
    // does not write the text.
    char *inp = const_cast<char *>(in);
    char *outp = buf;
    size_t in_left = in_size, out_left = out_size;
    // Invalid or cut-off input and a full output block all end here, and the partial result is
    // dropped. A positive return, counting inexact conversions, is success.
    if (iconv(cd, &inp, &in_left, &outp, &out_left) == static_cast<size_t>(-1)) {
        FLASH_LOG(0, "iconv() failed, errno=%d", errno);
        memory()->MemFree(buf);
        return nullptr;
    }
    // Counts bytes without the tail; on failure the caller's value is left alone.
    if (produced)
        *produced = static_cast<uint32_t>(out_size - out_left);
    return buf;
}

char *UTF16ToCharSet(PP_Instance instance, const uint16_t *utf16, uint32_t utf16_len, const char *output_char_set,
                     enum PP_CharSet_ConversionError on_error, uint32_t *output_length) {
    FLASH_LOG(30, "{%d}", instance);
    FLASH_LOG(10, "{%d} utf16=%p, utf16_len=%d, output_char_set=[%s], on_error=[%d]", instance,
              static_cast<const void *>(utf16), static_cast<int>(utf16_len), output_char_set ? output_char_set : "",
              on_error);
    // Null input is accepted with length 0 and gives an empty, zeroed block.
    if (!output_char_set || (!utf16 && utf16_len))
        return nullptr;
    iconv_t cd = iconv_open(output_char_set, "UTF-16");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        FLASH_LOG(0, "iconv_open([%s], UTF-16) failed", output_char_set);
        return nullptr;
    }
    // utf16_len counts two-byte units: 10 units are 20 input bytes and get 80 bytes of output room
    // plus the tail.
    char *buf = convert(cd, reinterpret_cast<const char *>(utf16), size_t(utf16_len) * 2, size_t(utf16_len) * 8,
                        output_length);
    if (buf)
        FLASH_LOG(10, "buf=[%s]", buf);
    iconv_close(cd);
    return buf;
}

uint16_t *CharSetToUTF16(PP_Instance instance, const char *input, uint32_t input_len, const char *input_char_set,
                         enum PP_CharSet_ConversionError, uint32_t *output_length) {
    FLASH_LOG(30, "{%d}", instance);
    if (!input_char_set || (!input && input_len))
        return nullptr;
    iconv_t cd = iconv_open("UTF-16", input_char_set);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        FLASH_LOG(0, "iconv_open(UTF-16, [%s]) failed", input_char_set);
        return nullptr;
    }
    // Eight output bytes per input byte leave room for the byte order mark iconv may write first.
    // One ASCII letter has 8 bytes of room and needs 2, or 4 with the mark.
    char *buf = convert(cd, input, input_len, size_t(input_len) * 8, output_length);
    if (!buf) {
        // Logs the rejected input byte by byte. The cast sign-extends, so byte E9 is printed as
        // FFFFFFE9.
        for (uint32_t i = 0; i < input_len; i++)
            FLASH_LOG(0, "%.4d | 0x %.4X | %c", static_cast<int>(i), static_cast<int>(static_cast<signed char>(input[i])),
                      input[i]);
    }
    // Reached on success and failure alike, so the descriptor does not leak.
    iconv_close(cd);
    return reinterpret_cast<uint16_t *>(buf);
}

struct PP_Var GetDefaultCharSet(PP_Instance) { return PPB_Var_VarFromUtf8("UTF-8", 5); }

const struct PPB_CharSet_Dev_0_4 char_set_if = {UTF16ToCharSet, CharSetToUTF16, GetDefaultCharSet};

} // namespace

const void *ppb_charset_dev_0_4_interface(void) { return &char_set_if; }
