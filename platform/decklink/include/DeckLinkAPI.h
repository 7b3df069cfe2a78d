// Our declarations of the capture-card interfaces the DeckLink programs use,
// shared by the programs and the simulated card (libDeckLinkAPI.so). COM
// style: every interface derives from IUnknown, is found with QueryInterface
// by a 16-byte identifier passed by value, and is reference counted with
// AddRef/Release, which return the new count. Identifiers and codes that the
// programs fix are those they use; the remaining values are this stand-in's.
#pragma once

#include <cstdint>

// Defines the contract between a program and a DeckLink card: result codes, interface identifiers,
// parameter codes and abstract interfaces without any implementation. A program takes devices from
// an iterator and asks a device for its output, input or status side. For playback it wraps its
// own buffers in frames, schedules them against a time scale and gets them back through a
// completion callback. For capture it supplies buffers through an allocator provider and receives
// frames and audio through an input callback. Caller and library are built separately, so the
// order of virtual methods, the parameter types and the identifiers must match on both sides.
typedef int32_t HRESULT;
typedef uint32_t ULONG;

// Success or failure is the sign of the 32-bit value. S_FALSE is 1, so a test for hr >= 0 accepts
// it while a test for hr == S_OK does not.
#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
// The literal is unsigned and the cast makes it negative: 0x80004005 becomes -2147467259. Without
// the cast, a comparison with zero would see a large positive number.
#define E_FAIL ((HRESULT)0x80004005)
// This and the next four codes differ from the values that Windows headers give the same names, so
// compare by name and never by a copied number.
#define E_NOTIMPL ((HRESULT)0x80000001)
#define E_OUTOFMEMORY ((HRESULT)0x80000002)
#define E_INVALIDARG ((HRESULT)0x80000003)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)
#define E_ACCESSDENIED ((HRESULT)0x80070005)

// An interface identifier, passed by value.
struct REFIID {
    // Plain bytes in printed order leave no padding and no dependence on byte order. The struct
    // travels by value in QueryInterface, so changing its size or member type changes the calling
    // convention on both sides.
    uint8_t byte[16];
};

// Stops at the first difference: the output and input identifiers below part at byte[3], 0x01
// against 0x02, so the loop returns false at i = 3.
inline bool operator==(const REFIID &a, const REFIID &b) {
    for (int i = 0; i < 16; i++)
        if (a.byte[i] != b.byte[i])
            return false;
    return true;
}

// Identifier from its printed form 01234567-89AB-CDEF-0123-456789ABCDEF.
#define DL_IID(a, b, c, d, e)                                                                      \
    REFIID {                                                                                       \
        {(uint8_t)((a) >> 24), (uint8_t)((a) >> 16), (uint8_t)((a) >> 8), (uint8_t)(a),            \
         (uint8_t)((b) >> 8), (uint8_t)(b), (uint8_t)((c) >> 8), (uint8_t)(c),                     \
         (uint8_t)((d) >> 8), (uint8_t)(d), (uint8_t)((e) >> 40), (uint8_t)((e) >> 32),            \
         (uint8_t)((e) >> 24), (uint8_t)((e) >> 16), (uint8_t)((e) >> 8), (uint8_t)(e)}            \
    }

// DL_IID shifts its last argument right by up to 40 bits, which needs a 64-bit operand; hence the
// ull suffix even on a small value like this one. Here byte[8] becomes 0xC0 and byte[15] becomes
// 0x46.
inline constexpr REFIID IID_IUnknown = DL_IID(0x00000000, 0x0000, 0x0000, 0xC000, 0x000000000046ull);
// Fields are stored most significant byte first, so this one begins 08 B8 04 03. A Windows GUID on
// a little-endian machine holds the first three fields reversed, so the two layouts cannot be
// compared with memcmp.
inline constexpr REFIID IID_IDeckLinkVideoBufferAllocatorProvider =
    DL_IID(0x08B80403, 0xBFF2, 0x49D0, 0xB448, 0x8C908B9E9FC9ull);
inline constexpr REFIID IID_IDeckLinkVideoBufferAllocator =
    DL_IID(0x3481A4DF, 0x2B11, 0x4E55, 0xAC61, 0x836B87985E9Aull);
inline constexpr REFIID IID_IDeckLinkVideoBuffer =
    DL_IID(0xCCB4B64A, 0x5C86, 0x4E02, 0xB778, 0x885D352709FEull);
inline constexpr REFIID IID_IDeckLinkVideoBuffer2 =
    DL_IID(0x886AEBD0, 0x5FE3, 0x4740, 0x8499, 0xC8077EAE52B1ull);
// The stand-in's own identifiers.
inline constexpr REFIID IID_IDeckLinkOutput = DL_IID(0x564C0001, 0x0000, 0x4000, 0x8000, 0x000000000001ull);
// The identifiers of this group differ from one another in just byte[3] and byte[15]. A new one
// needs a number not yet taken, or QueryInterface could hand back the wrong interface.
inline constexpr REFIID IID_IDeckLinkInput = DL_IID(0x564C0002, 0x0000, 0x4000, 0x8000, 0x000000000002ull);
inline constexpr REFIID IID_IDeckLinkStatus = DL_IID(0x564C0003, 0x0000, 0x4000, 0x8000, 0x000000000003ull);
inline constexpr REFIID IID_IDeckLinkNotification =
    DL_IID(0x564C0004, 0x0000, 0x4000, 0x8000, 0x000000000004ull);
inline constexpr REFIID IID_IDeckLinkProfileAttributes =
    DL_IID(0x564C0005, 0x0000, 0x4000, 0x8000, 0x000000000005ull);
inline constexpr REFIID IID_IDeckLinkKeyer = DL_IID(0x564C0006, 0x0000, 0x4000, 0x8000, 0x000000000006ull);
inline constexpr REFIID IID_IDeckLinkVideoFrameAncillaryPackets =
    DL_IID(0x564C0007, 0x0000, 0x4000, 0x8000, 0x000000000007ull);
inline constexpr REFIID IID_IDeckLinkVideoFrame =
    DL_IID(0x564C0008, 0x0000, 0x4000, 0x8000, 0x000000000008ull);

// Four-character codes.
#define DL_FOURCC(a, b, c, d) ((uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | \
                               (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d)))

// The code types are plain integers and their enums are unnamed, so codes outside the list pass
// without a cast, and the compiler does not notice a code of the wrong kind.
typedef uint32_t BMDPixelFormat;
enum : uint32_t {
    // The first character lands in the top byte, giving 0x32767579. This format takes two bytes
    // per pixel, so 1920 pixels need 3840 bytes.
    bmdFormat8BitYUV = DL_FOURCC('2', 'v', 'u', 'y'),
    // Packs six pixels into 16 bytes, with rows padded to a multiple of 128 bytes: 1920 pixels
    // take 40 groups of 48, or 5120 bytes.
    bmdFormat10BitYUV = DL_FOURCC('v', '2', '1', '0'),
    bmdFormat8BitBGRA = DL_FOURCC('B', 'G', 'R', 'A'),
};

typedef uint32_t BMDDisplayMode;
enum : uint32_t {
    // The trailing space is part of the code, which is 0x70616C20; trimming it when converting to
    // or from text would break the match.
    bmdModePAL = DL_FOURCC('p', 'a', 'l', ' '),
    bmdModePALp = DL_FOURCC('p', 'a', 'l', 'p'),
    bmdModeHD1080i50 = DL_FOURCC('H', 'i', '5', '0'),
    bmdModeHD1080i5994 = DL_FOURCC('H', 'i', '5', '9'),
    bmdModeHD1080p25 = DL_FOURCC('H', 'p', '2', '5'),
    bmdModeHD1080p50 = DL_FOURCC('H', 'p', '5', '0'),
    // The k is lower case in the code although the name has a capital; the comparison is on the
    // number, so case matters.
    bmdMode4K2160p50 = DL_FOURCC('4', 'k', '5', '0'),
    bmdModeUnknown = DL_FOURCC('i', 'u', 'n', 'k'),
};

typedef uint32_t BMDFieldDominance;
enum : uint32_t {
    bmdLowerFieldFirst = DL_FOURCC('l', 'o', 'w', 'r'),
    bmdUpperFieldFirst = DL_FOURCC('u', 'p', 'p', 'r'),
    bmdProgressiveFrame = DL_FOURCC('p', 'r', 'o', 'g'),
};

typedef uint32_t BMDTimecodeFormat;
enum : uint32_t {
    bmdTimecodeRP188Any = DL_FOURCC('r', 'p', '1', '8'),
    bmdTimecodeRP188LTC = DL_FOURCC('r', 'p', 'l', 't'),
    bmdTimecodeRP188VITC2 = DL_FOURCC('r', 'p', '1', '2'),
    bmdTimecodeVITC = DL_FOURCC('v', 'i', 't', 'c'),
};

typedef uint32_t BMDDeckLinkAttributeID;
enum : uint32_t {
    BMDDeckLinkSupportsInternalKeying = DL_FOURCC('k', 'e', 'y', 'i'),
    BMDDeckLinkSupportsExternalKeying = DL_FOURCC('k', 'e', 'y', 'e'),
    BMDDeckLinkSupportsInputFormatDetection = DL_FOURCC('i', 'n', 'f', 'd'),
};

// Status and attribute codes are both uint32_t, so passing one to the other interface's GetFlag or
// GetInt compiles without a warning.
typedef uint32_t BMDDeckLinkStatusID;
enum : uint32_t {
    bmdDeckLinkStatusDeviceTemperature = DL_FOURCC('d', 't', 'm', 'p'),
    bmdDeckLinkStatusReferenceSignalLocked = DL_FOURCC('r', 'e', 'f', 'l'),
    bmdDeckLinkStatusReferenceSignalFlags = DL_FOURCC('r', 'e', 'f', 'f'),
    bmdDeckLinkStatusReferenceSignalMode = DL_FOURCC('r', 'e', 'f', 'm'),
    bmdDeckLinkStatusVideoInputSignalLocked = DL_FOURCC('v', 'i', 's', 'l'),
    bmdDeckLinkStatusPCIExpressLinkWidth = DL_FOURCC('p', 'w', 'i', 'd'),
    bmdDeckLinkStatusPCIExpressLinkSpeed = DL_FOURCC('p', 'l', 'n', 'k'),
};

typedef uint32_t BMDNotifications;
enum : uint32_t { bmdStatusChanged = DL_FOURCC('s', 't', 'a', 't') };

typedef uint32_t BMDAncillaryPacketFormat;
enum : uint32_t { bmdAncillaryPacketFormatUInt8 = DL_FOURCC('u', 'i', '0', '8') };

typedef uint32_t BMDVideoOutputFlags;
enum : uint32_t {
    // Zero has no bit to test, so check for it with ==. The others combine with |: VANC plus RP188
    // is 1 | 4 = 5.
    bmdVideoOutputFlagDefault = 0,
    bmdVideoOutputVANC = 1 << 0,
    bmdVideoOutputVITC = 1 << 1,
    bmdVideoOutputRP188 = 1 << 2,
};

typedef uint32_t BMDVideoInputFlags;
enum : uint32_t { bmdVideoInputFlagDefault = 0, bmdVideoInputEnableFormatDetection = 1 << 0 };

typedef uint32_t BMDVideoInputFormatChangedEvents;
enum : uint32_t {
    // One event value can report several changes at once: 5 means that both the display mode and
    // the colour space changed. Test with & rather than ==.
    bmdVideoInputDisplayModeChanged = 1 << 0,
    bmdVideoInputFieldDominanceChanged = 1 << 1,
    bmdVideoInputColorspaceChanged = 1 << 2,
};
typedef uint32_t BMDDetectedVideoInputFormatFlags;

typedef uint32_t BMDFrameFlags;
enum : uint32_t {
    bmdFrameFlagDefault = 0,
    // The u suffix matters: 1 << 31 on a signed int does not give a positive value, and a negative
    // constant does not fit the enum's unsigned type.
    bmdFrameHasNoInputSource = 1u << 31,
};

typedef uint32_t BMDOutputFrameCompletionResult;
enum : uint32_t {
    // These are consecutive values, not bits. Flushed is 3, which equals late | dropped, so
    // compare with == and never with &.
    bmdOutputFrameCompleted = 0,
    bmdOutputFrameDisplayedLate = 1,
    bmdOutputFrameDropped = 2,
    bmdOutputFrameFlushed = 3,
};

typedef uint32_t BMDReferenceStatus;
// Unlike the completion results, these are bits, so test for lock with & bmdReferenceLocked.
enum : uint32_t { bmdReferenceNotSupportedByHardware = 1 << 0, bmdReferenceLocked = 1 << 1 };

typedef uint32_t BMDAudioSampleRate;
enum : uint32_t { bmdAudioSampleRate48kHz = 48000 };
typedef uint32_t BMDAudioSampleType;
// The value is the sample width in bits, so it can be used in arithmetic: 16 / 8 x 8 channels
// gives 16 bytes per sample frame.
enum : uint32_t { bmdAudioSampleType16bitInteger = 16, bmdAudioSampleType32bitInteger = 32 };
typedef uint32_t BMDAudioOutputStreamType;
enum : uint32_t {
    bmdAudioOutputStreamContinuous = 0,
    bmdAudioOutputStreamContinuousDontResample = 1,
    bmdAudioOutputStreamTimestamped = 2,
};

typedef uint32_t BMDTimecodeFlags;
typedef uint32_t BMDTimecodeBCD;
typedef uint32_t BMDVideoBufferAccessFlags;
typedef uint32_t BMDDisplayModeFlags;
typedef int64_t BMDTimeValue;
typedef int64_t BMDTimeScale;
typedef uint32_t BMDDeckLinkStatusID_t;

// These three methods take the first three slots of every derived interface, so counting and
// lookup work through any interface pointer. The protected destructor makes delete on such a
// pointer a compile error; Release is the way to give an object up.
class IUnknown {
  public:
    // The result passes through void *, which loses the type. An object with several bases must
    // convert itself to the requested interface before storing the pointer, or calls would go
    // through the wrong table. By COM rule a successful call hands the caller a reference to
    // release.
    virtual HRESULT QueryInterface(REFIID iid, void **ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    // Not virtual: objects are destroyed by their own Release, and each
    // implementation places its virtual destructor where its slot order says.
    ~IUnknown() = default;
};

class IDeckLinkVideoBuffer : public IUnknown {
  public:
    // Yields an address without a length. The bound is the bufferSize that was given to
    // GetVideoBufferAllocator.
    virtual HRESULT GetBytes(void **buffer) = 0;
    virtual HRESULT StartAccess(BMDVideoBufferAccessFlags flags) = 0;
    virtual HRESULT EndAccess(BMDVideoBufferAccessFlags flags) = 0;
};

class IDeckLinkVideoBufferAllocator : public IUnknown {
  public:
    // Takes no size, because the allocator was already obtained for one geometry and pixel format.
    virtual HRESULT AllocateVideoBuffer(IDeckLinkVideoBuffer **buffer) = 0;
};

class IDeckLinkVideoBufferAllocatorProvider : public IUnknown {
  public:
    // As an example, 1920 by 1080 in 8-bit YUV has rows of 3840 bytes, and 3840 x 1080 makes
    // 4,147,200 bytes.
    virtual HRESULT GetVideoBufferAllocator(uint32_t bufferSize, uint32_t width, uint32_t height,
                                            uint32_t rowBytes, BMDPixelFormat pixelFormat,
                                            IDeckLinkVideoBufferAllocator **allocator) = 0;
};

class IDeckLinkTimecode : public IUnknown {
  public:
    // Binary-coded decimal keeps each digit in four bits: 25 is stored as 0x25, not as 0x19. Use
    // GetComponents for values to calculate with.
    virtual BMDTimecodeBCD GetBCD() = 0;
    virtual HRESULT GetComponents(uint8_t *hours, uint8_t *minutes, uint8_t *seconds,
                                  uint8_t *frames) = 0;
    // *timecode is allocated with malloc; the caller frees it.
    virtual HRESULT GetString(const char **timecode) = 0;
    virtual BMDTimecodeFlags GetFlags() = 0;
};

class IDeckLinkDisplayMode : public IUnknown {
  public:
    // *name is allocated with malloc (strdup); the caller frees it.
    virtual HRESULT GetName(const char **name) = 0;
    virtual BMDDisplayMode GetDisplayMode() = 0;
    // On 64-bit Linux long has 64 bits, while CreateVideoFrameWithBuffer takes int32_t, so passing
    // a size on narrows it.
    virtual long GetWidth() = 0;
    virtual long GetHeight() = 0;
    // Frames per second are timeScale / frameDuration, kept as a fraction to stay exact: 30000 /
    // 1001 is 29.97.
    virtual HRESULT GetFrameRate(BMDTimeValue *frameDuration, BMDTimeScale *timeScale) = 0;
    virtual BMDFieldDominance GetFieldDominance() = 0;
    virtual BMDDisplayModeFlags GetFlags() = 0;
};

class IDeckLinkDisplayModeIterator : public IUnknown {
  public:
    virtual HRESULT Next(IDeckLinkDisplayMode **mode) = 0;
};

class IDeckLinkAncillaryPacket : public IUnknown {
  public:
    virtual HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data,
                             uint32_t *size) = 0;
    // Eight bits hold the identifier itself, without the parity bits that accompany it in a 10-bit
    // ancillary word.
    virtual uint8_t GetDID() = 0;
    virtual uint8_t GetSDID() = 0;
    virtual uint32_t GetLineNumber() = 0;
    virtual uint8_t GetDataStreamIndex() = 0;
    virtual uint32_t GetDataSpace() = 0;
};

class IDeckLinkAncillaryPacketIterator : public IUnknown {
  public:
    virtual HRESULT Next(IDeckLinkAncillaryPacket **packet) = 0;
};

class IDeckLinkVideoFrameAncillaryPackets : public IUnknown {
  public:
    virtual HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **iterator) = 0;
    // Several packets may share one DID and SDID, and this finds the first. Walk the iterator to
    // see the rest.
    virtual HRESULT GetFirstPacketByID(uint8_t did, uint8_t sdid,
                                       IDeckLinkAncillaryPacket **packet) = 0;
    // Takes a reference on the packet.
    virtual HRESULT AttachPacket(IDeckLinkAncillaryPacket *packet) = 0;
    // Drops the list's reference on the packet.
    virtual HRESULT DetachPacket(IDeckLinkAncillaryPacket *packet) = 0;
    virtual HRESULT DetachAllPackets() = 0;
};

class IDeckLinkVideoFrame : public IUnknown {
  public:
    virtual long GetWidth() = 0;
    virtual long GetHeight() = 0;
    // Row y starts at y x GetRowBytes(), which can exceed the visible pixels: 1280 pixels of
    // 10-bit YUV fill about 3413 bytes, but the row is padded to 3456.
    virtual long GetRowBytes() = 0;
    virtual BMDPixelFormat GetPixelFormat() = 0;
    virtual BMDFrameFlags GetFlags() = 0;
    virtual HRESULT GetBytes(void **buffer) = 0;
    virtual HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode **timecode) = 0;
};

// Adds setters after the inherited slots, so a mutable frame can be passed directly to
// ScheduleVideoFrame as an IDeckLinkVideoFrame.
class IDeckLinkMutableVideoFrame : public IDeckLinkVideoFrame {
  public:
    virtual HRESULT SetFlags(BMDFrameFlags flags) = 0;
    virtual HRESULT SetTimecodeFromComponents(BMDTimecodeFormat format, uint8_t hours,
                                              uint8_t minutes, uint8_t seconds, uint8_t frames,
                                              BMDTimecodeFlags flags) = 0;
};

class IDeckLinkVideoInputFrame : public IDeckLinkVideoFrame {
  public:
    // The caller chooses the unit of the results: a frame of 1/25 second lasts 1000 ticks at scale
    // 25000, and 40 at scale 1000.
    virtual HRESULT GetStreamTime(BMDTimeValue *frameTime, BMDTimeValue *frameDuration,
                                  BMDTimeScale timeScale) = 0;
    // The scale comes first here but last in GetStreamTime. The two output pointers have the same
    // type, so swapping them compiles.
    virtual HRESULT GetHardwareReferenceTimestamp(BMDTimeScale timeScale, BMDTimeValue *frameTime,
                                                  BMDTimeValue *frameDuration) = 0;
};

class IDeckLinkAudioInputPacket : public IUnknown {
  public:
    // A sample frame is one sample for every channel. GetBytes gives no length, so compute it:
    // 1920 frames of eight 16-bit channels are 30,720 bytes.
    virtual long GetSampleFrameCount() = 0;
    virtual HRESULT GetBytes(void **buffer) = 0;
    virtual HRESULT GetPacketTime(BMDTimeValue *packetTime, BMDTimeScale timeScale) = 0;
};

class IDeckLinkVideoOutputCallback : public IUnknown {
  public:
    // Until a frame comes back here the card may still read its buffer, so this is the point from
    // which the buffer can be refilled.
    virtual HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame *completedFrame,
                                            BMDOutputFrameCompletionResult result) = 0;
    virtual HRESULT ScheduledPlaybackHasStopped() = 0;
};

class IDeckLinkAudioOutputCallback : public IUnknown {
  public:
    virtual HRESULT RenderAudioSamples(bool preroll) = 0;
};

class IDeckLinkNotificationCallback : public IUnknown {
  public:
    virtual HRESULT Notify(BMDNotifications topic, uint64_t param1, uint64_t param2) = 0;
};

class IDeckLinkInputCallback : public IUnknown {
  public:
    virtual HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events,
                                            IDeckLinkDisplayMode *newDisplayMode,
                                            BMDDetectedVideoInputFormatFlags detectedSignalFlags) = 0;
    // Either pointer can be null, so check both before use. A video frame may also carry
    // bmdFrameHasNoInputSource, in which case its picture is not a live signal.
    virtual HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *videoFrame,
                                           IDeckLinkAudioInputPacket *audioPacket) = 0;
};

class IDeckLinkOutput : public IUnknown {
  public:
    virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **iterator) = 0;
    virtual HRESULT EnableVideoOutput(BMDDisplayMode displayMode, BMDVideoOutputFlags flags) = 0;
    virtual HRESULT DisableVideoOutput() = 0;
    // The frame uses the caller's buffer and has no way to check its size; it must hold at least
    // rowBytes x height bytes.
    virtual HRESULT CreateVideoFrameWithBuffer(int32_t width, int32_t height, int32_t rowBytes,
                                               BMDPixelFormat pixelFormat, BMDFrameFlags flags,
                                               IDeckLinkVideoBuffer *buffer,
                                               IDeckLinkMutableVideoFrame **outFrame) = 0;
    // Time and duration are ticks of the same timeScale: at 25 frames per second and scale 25000,
    // frame 3 is due at 3000 for 1000 ticks.
    virtual HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame *frame, BMDTimeValue displayTime,
                                       BMDTimeValue displayDuration, BMDTimeScale timeScale) = 0;
    virtual HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback *cb) = 0;
    virtual HRESULT GetBufferedVideoFrameCount(uint32_t *count) = 0;
    virtual HRESULT EnableAudioOutput(BMDAudioSampleRate rate, BMDAudioSampleType type,
                                      uint32_t channels, BMDAudioOutputStreamType streamType) = 0;
    virtual HRESULT DisableAudioOutput() = 0;
    virtual HRESULT BeginAudioPreroll() = 0;
    virtual HRESULT EndAudioPreroll() = 0;
    // Fewer sample frames may be accepted than offered. Read sampleFramesWritten and offer the
    // remainder again, advancing both the buffer and the stream time by that amount.
    virtual HRESULT ScheduleAudioSamples(void *buffer, uint32_t sampleFrameCount,
                                         BMDTimeValue streamTime, BMDTimeScale timeScale,
                                         uint32_t *sampleFramesWritten) = 0;
    virtual HRESULT GetBufferedAudioSampleFrameCount(uint32_t *count) = 0;
    virtual HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback *cb) = 0;
    // Frames and audio are queued before this call so that the card has something to show from the
    // first tick; a speed of 1.0 is normal playback.
    virtual HRESULT StartScheduledPlayback(BMDTimeValue playbackStartTime, BMDTimeScale timeScale,
                                           double playbackSpeed) = 0;
    virtual HRESULT StopScheduledPlayback(BMDTimeValue stopPlaybackAtTime, BMDTimeValue *actualStopTime,
                                          BMDTimeScale timeScale) = 0;
    virtual HRESULT GetScheduledStreamTime(BMDTimeScale timeScale, BMDTimeValue *streamTime,
                                           double *playbackSpeed) = 0;
    virtual HRESULT GetReferenceStatus(BMDReferenceStatus *status) = 0;
};

class IDeckLinkInput : public IUnknown {
  public:
    virtual HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **iterator) = 0;
    // Comes before StartStreams. The provider lets captured pictures land in memory that the
    // program allocated, which avoids a copy.
    virtual HRESULT EnableVideoInputWithAllocatorProvider(
        BMDDisplayMode displayMode, BMDPixelFormat pixelFormat, BMDVideoInputFlags flags,
        IDeckLinkVideoBufferAllocatorProvider *provider) = 0;
    virtual HRESULT DisableVideoInput() = 0;
    virtual HRESULT EnableAudioInput(BMDAudioSampleRate rate, BMDAudioSampleType type,
                                     uint32_t channels) = 0;
    virtual HRESULT DisableAudioInput() = 0;
    virtual HRESULT StartStreams() = 0;
    virtual HRESULT StopStreams() = 0;
    virtual HRESULT FlushStreams() = 0;
    virtual HRESULT SetCallback(IDeckLinkInputCallback *cb) = 0;
};

class IDeckLinkStatus : public IUnknown {
  public:
    // The identifier decides which getter fits: signal lock is a flag, while temperature and link
    // width are integers read with GetInt.
    virtual HRESULT GetFlag(BMDDeckLinkStatusID id, bool *value) = 0;
    virtual HRESULT GetInt(BMDDeckLinkStatusID id, int64_t *value) = 0;
};

class IDeckLinkNotification : public IUnknown {
  public:
    virtual HRESULT Subscribe(BMDNotifications topic, IDeckLinkNotificationCallback *cb) = 0;
    // Takes the same topic and callback as Subscribe, so the caller must keep both until it
    // unsubscribes.
    virtual HRESULT Unsubscribe(BMDNotifications topic, IDeckLinkNotificationCallback *cb) = 0;
};

class IDeckLinkProfileAttributes : public IUnknown {
  public:
    virtual HRESULT GetFlag(BMDDeckLinkAttributeID id, bool *value) = 0;
    virtual HRESULT GetInt(BMDDeckLinkAttributeID id, int64_t *value) = 0;
};

class IDeckLinkKeyer : public IUnknown {
  public:
    virtual HRESULT Enable(bool isExternal) = 0;
    virtual HRESULT SetLevel(uint8_t level) = 0;
    // The length is in frames, not time: 50 frames last two seconds at 25 frames per second, but
    // one second at 50.
    virtual HRESULT RampUp(uint32_t numberOfFrames) = 0;
    virtual HRESULT RampDown(uint32_t numberOfFrames) = 0;
    virtual HRESULT Disable() = 0;
};

class IDeckLink : public IUnknown {
  public:
    // *name is allocated with malloc (strdup); the caller frees it.
    virtual HRESULT GetModelName(const char **name) = 0;
    virtual HRESULT GetDisplayName(const char **name) = 0;
};

class IDeckLinkIterator : public IUnknown {
  public:
    virtual HRESULT Next(IDeckLink **device) = 0;
};

// The iterator factory: the dispatch code opens libDeckLinkAPI.so on the first
// call and calls its entry point "CreateDeckLinkIteratorInstance_0004"; null
// when the library or the entry point is missing.
IDeckLinkIterator *CreateDeckLinkIteratorInstance(void);

extern "C" {
// A symbol looked up at run time arrives as an untyped address and is cast to this type before the
// call. C linkage keeps the type in line with an entry point whose name is not mangled.
typedef IDeckLinkIterator *(*CreateDeckLinkIteratorFunc)(void);
}
