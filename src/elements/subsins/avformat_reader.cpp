// Text subtitles through FFmpeg: the file is demuxed and its first usable
// subtitle stream decoded; every text rectangle becomes an ASS event line
// ("Dialogue: ...") with the times of its packet, which decode_ass_packet
// turns into an item.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "subtitles.h"

namespace {

// Demuxers that carry text subtitles in one file; playlist and concatenating
// demuxers (hls, concat, ...) would open further files and are never used.
const char kFormats[] = "ass,srt,webvtt,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,microdvd,"
                        "subviewer,subviewer1,sami,realtext,jacosub,mpl2,pjs,vplayer,"
                        "lrc,aqtitle,scc,mpsub,mpegts,mpeg,avi,ogg,ttml";

// Rounds to whole hundredths before splitting, so a carry reaches the minutes: 59.999 becomes 6000
// and prints as 0:01:00.00. Negative times become 0.
std::string ass_time(double t) {
    long long cs = std::llround(std::max(t, 0.0) * 100.0);
    char buf[48];
    snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60,
             cs / 100 % 60, cs % 100);
    return buf;
}

// "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text" of the
// decoder as the event line "Dialogue: Layer,Start,End,Style,...,Text".
std::string dialogue_line(const char *ass, double start, double end) {
    const char *layer = strchr(ass, ',');
    if (!layer)
        return {};
    ++layer;
    const char *rest = strchr(layer, ',');
    if (!rest)
        return {};
    // With times 1 and 2.5, "3,0,Default,,0,0,0,,Hi" becomes "Dialogue:
    // 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi". rest still begins with its comma, so no
    // separator is added before it.
    std::string line = "Dialogue: ";
    line.append(layer, static_cast<size_t>(rest - layer));
    line += "," + ass_time(start) + "," + ass_time(end);
    line += rest;
    return line;
}

} // namespace

// Decodes one packet with whatever subtitle codec ctx was opened for. A decoder error is logged
// and the packet size returned as usual, so one bad packet does not end the reading; the caller
// learns from *got whether an event came out.
int decode_tx3g_packet(AVCodecContext *ctx, AVPacket *pkt, int *got, AVSubtitle *sub,
                       subtitle_table *table) {
    *got = 0;
    int ret = avcodec_decode_subtitle2(ctx, sub, got, pkt);
    if (ret < 0) {
        logger_printf(LOGGER_ERROR, "%s: ret=%d, got_frame=%d", "decode_tx3g_packet", ret, *got);
        return pkt->size;
    }
    if (!*got)
        return pkt->size;
    // Without a packet time base the timestamps are taken as milliseconds.
    const AVRational tb = ctx->pkt_timebase.num ? ctx->pkt_timebase : AVRational{1, 1000};
    int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    double base;
    // The packet's own time wins, then the time the decoder put into sub, which counts in
    // AV_TIME_BASE units. With neither, the event is placed at 0.
    if (pts != AV_NOPTS_VALUE)
        base = static_cast<double>(pts) * av_q2d(tb);
    else if (sub->pts != AV_NOPTS_VALUE)
        base = static_cast<double>(sub->pts) / AV_TIME_BASE;
    else
        base = 0;
    const double start = base + sub->start_display_time / 1000.0;
    double end;
    // An end of 0 or UINT32_MAX gives no usable end, so the packet's duration decides: pts 5000
    // and duration 2000 at 1/1000 give 5 s to 7 s.
    if (sub->end_display_time && sub->end_display_time != UINT32_MAX)
        end = base + sub->end_display_time / 1000.0;
    else
        end = base + static_cast<double>(pkt->duration) * av_q2d(tb);

    // Format 0 means bitmap subtitles. Their rectangles are only logged and add no item.
    if (sub->format != 0) {
        for (unsigned i = 0; i < sub->num_rects; ++i) {
            const AVSubtitleRect *r = sub->rects[i];
            if (!r->ass)
                continue;
            std::string line = dialogue_line(r->ass, start, end);
            if (!line.empty())
                decode_ass_packet(line.c_str(), table);
        }
    } else {
        for (unsigned i = 0; i < sub->num_rects; ++i) {
            const AVSubtitleRect *r = sub->rects[i];
            logger_printf(LOGGER_INFO, "%s:       [%d] [%d, %d, %d, %d]", "decode_tx3g_packet",
                          static_cast<int>(i), r->x, r->y, r->w, r->h);
        }
    }
    // The rectangles are allocated by the decoder, and the caller passes the same sub again for
    // the next packet, so they are released after each event.
    avsubtitle_free(sub);
    return pkt->size;
}

// wanted counts the subtitle streams from 0. Returns a negative value if the file cannot be opened
// or no stream can be decoded, otherwise 0, even when no item was found or the reading was
// cancelled, so the caller has to check table->count and its stop flag.
int subtitles_decoder_avformat_text(const char *path, int wanted, subtitle_table *table,
                                    subtitle_cancel cancel) {
    static const char *const kFn = "subtitles_decoder_avformat_text";
    static std::once_flag quiet;
    // The FFmpeg log level holds for the whole process, so it is set once; failures are reported
    // through logger_printf instead.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

    AVFormatContext *fmt = avformat_alloc_context();
    if (!fmt)
        return -12;
    // The context frees this string itself, so it needs an allocated copy.
    fmt->format_whitelist = av_strdup(kFormats);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int r = avformat_open_input(&fmt, path, nullptr, &opts);
    av_dict_free(&opts);
    // avformat_open_input has already freed the context when it fails, so there is nothing to
    // close.
    if (r < 0) {
        logger_printf(LOGGER_ERROR, "%s: Could not open source file [%s]", kFn, path);
        return r;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        logger_printf(LOGGER_ERROR, "%s: Could not find stream information for [%s]", kFn, path);
        avformat_close_input(&fmt);
        return -22;
    }
    logger_printf(LOGGER_INFO, "%s: fmt_ctx->nb_streams=%d [%s]", kFn,
                  static_cast<int>(fmt->nb_streams), path);

    AVCodecContext *ctx = nullptr;
    // seen stays at wanted once it gets there. If that stream has no decoder or its codec does not
    // open, the next subtitle stream is tried in its place.
    int chosen = -1, seen = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream *st = fmt->streams[i];
        if (chosen >= 0 || st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        logger_printf(LOGGER_INFO, "%s: Subtitle stream is [%d]", kFn, static_cast<int>(i));
        if (seen != wanted) {
            logger_printf(LOGGER_INFO, "%s: Subtitle stream number [%d] != %d", kFn, seen, wanted);
            ++seen;
            st->discard = AVDISCARD_ALL;
            continue;
        }
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            logger_printf(LOGGER_ERROR, "%s: Failed to find codec for stream", kFn);
            continue;
        }
        ctx = avcodec_alloc_context3(codec);
        if (!ctx) {
            logger_printf(LOGGER_ERROR, "%s: Failed to allocate the codec context", kFn);
            continue;
        }
        avcodec_parameters_to_context(ctx, st->codecpar);
        // Packet timestamps count in the stream's time base; decode_tx3g_packet needs it to turn
        // them into seconds.
        ctx->pkt_timebase = st->time_base;
        ctx->framerate = st->avg_frame_rate;
        if (int e = avcodec_open2(ctx, codec, nullptr); e < 0) {
            logger_printf(LOGGER_ERROR, "%s: Failed to open codec, ret=%d", kFn, e);
            avcodec_free_context(&ctx);
            continue;
        }
        chosen = static_cast<int>(i);
    }
    if (chosen < 0) {
        avformat_close_input(&fmt);
        return -2;
    }

    AVPacket *pkt = av_packet_alloc();
    AVSubtitle sub;
    int got = 0;
    while (pkt && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == chosen)
            decode_tx3g_packet(ctx, pkt, &got, &sub, table);
        av_packet_unref(pkt);
        if (cancel && stop_count(cancel) != 0)
            break;
    }
    // Drain the decoder with empty packets.
    if (pkt && !(cancel && stop_count(cancel) != 0)) {
        // Repeats until an empty packet yields no event, so events the decoder held back are still
        // stored. The unref also resets the packet's timestamps, so their start comes from
        // sub->pts, or from 0.
        do {
            av_packet_unref(pkt);
            pkt->data = nullptr;
            pkt->size = 0;
            decode_tx3g_packet(ctx, pkt, &got, &sub, table);
        } while (got);
    }
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return 0;
}
