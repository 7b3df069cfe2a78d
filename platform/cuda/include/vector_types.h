// CUDA vector types with the sizes and alignments of the real ones, and their
// make_ constructors, for host code and for the per-item kernels.
#pragma once

// Plain aggregates of one to four numeric components, each paired with a constexpr function that
// fills x, y, z, w in argument order. One-, two- and four-component types are aligned to their
// whole size, capped at 16 bytes, while three-component types keep the alignment of one component.
// No type has padding, so an array of them matches tightly packed components in memory. Components
// have no default values: a local declared without an initializer holds indeterminate values, and
// a shorter brace list zeroes the rest.
struct alignas(1) char1 {
    char x;
};
static inline constexpr char1 make_char1(char x) { return char1{x}; }
struct alignas(2) char2 {
    char x, y;
};
static inline constexpr char2 make_char2(char x, char y) { return char2{x, y}; }
// Three bytes with alignment 1, so array elements lie 3 bytes apart: element 5 starts at byte 15.
// Raising the alignment to 4 would pad each element and break packed data.
struct alignas(1) char3 {
    char x, y, z;
};
static inline constexpr char3 make_char3(char x, char y, char z) { return char3{x, y, z}; }
struct alignas(4) char4 {
    char x, y, z, w;
};
static inline constexpr char4 make_char4(char x, char y, char z, char w) { return char4{x, y, z, w}; }

struct alignas(1) uchar1 {
    unsigned char x;
};
static inline constexpr uchar1 make_uchar1(unsigned char x) { return uchar1{x}; }
struct alignas(2) uchar2 {
    unsigned char x, y;
};
static inline constexpr uchar2 make_uchar2(unsigned char x, unsigned char y) { return uchar2{x, y}; }
struct alignas(1) uchar3 {
    unsigned char x, y, z;
};
static inline constexpr uchar3 make_uchar3(unsigned char x, unsigned char y, unsigned char z) { return uchar3{x, y, z}; }
// Four bytes moved as one aligned unit, so a byte pointer cast to this type must be a multiple of
// 4. A line of 1920 elements takes 7680 bytes.
struct alignas(4) uchar4 {
    unsigned char x, y, z, w;
};
// Arguments convert to unsigned char at the call, so an int of 300 silently becomes 44. Writing
// uchar4{...} with int variables is rejected as narrowing instead; clamp before calling this.
static inline constexpr uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) { return uchar4{x, y, z, w}; }

struct alignas(2) short1 {
    short x;
};
static inline constexpr short1 make_short1(short x) { return short1{x}; }
struct alignas(4) short2 {
    short x, y;
};
static inline constexpr short2 make_short2(short x, short y) { return short2{x, y}; }
struct alignas(2) short3 {
    short x, y, z;
};
static inline constexpr short3 make_short3(short x, short y, short z) { return short3{x, y, z}; }
struct alignas(8) short4 {
    short x, y, z, w;
};
static inline constexpr short4 make_short4(short x, short y, short z, short w) { return short4{x, y, z, w}; }

struct alignas(2) ushort1 {
    unsigned short x;
};
static inline constexpr ushort1 make_ushort1(unsigned short x) { return ushort1{x}; }
struct alignas(4) ushort2 {
    unsigned short x, y;
};
static inline constexpr ushort2 make_ushort2(unsigned short x, unsigned short y) { return ushort2{x, y}; }
struct alignas(2) ushort3 {
    unsigned short x, y, z;
};
static inline constexpr ushort3 make_ushort3(unsigned short x, unsigned short y, unsigned short z) { return ushort3{x, y, z}; }
// Eight bytes, twice a uchar4: element x of a line starts at byte 8 * x, and a line pitch in bytes
// must be a multiple of 8 to keep every line aligned.
struct alignas(8) ushort4 {
    unsigned short x, y, z, w;
};
static inline constexpr ushort4 make_ushort4(unsigned short x, unsigned short y, unsigned short z, unsigned short w) { return ushort4{x, y, z, w}; }

struct alignas(4) int1 {
    int x;
};
static inline constexpr int1 make_int1(int x) { return int1{x}; }
struct alignas(8) int2 {
    int x, y;
};
static inline constexpr int2 make_int2(int x, int y) { return int2{x, y}; }
struct alignas(4) int3 {
    int x, y, z;
};
static inline constexpr int3 make_int3(int x, int y, int z) { return int3{x, y, z}; }
// Alignment 16 lets the compiler use aligned 16-byte moves, which can fault on an address that is
// only a multiple of 4.
struct alignas(16) int4 {
    int x, y, z, w;
};
static inline constexpr int4 make_int4(int x, int y, int z, int w) { return int4{x, y, z, w}; }

struct alignas(4) uint1 {
    unsigned int x;
};
static inline constexpr uint1 make_uint1(unsigned int x) { return uint1{x}; }
struct alignas(8) uint2 {
    unsigned int x, y;
};
static inline constexpr uint2 make_uint2(unsigned int x, unsigned int y) { return uint2{x, y}; }
// Carries threadIdx and blockIdx in the kernel launches and converts to and from dim3. Unlike
// dim3, whose omitted dimensions become 1, uint3{8} leaves y and z at 0.
struct alignas(4) uint3 {
    unsigned int x, y, z;
};
static inline constexpr uint3 make_uint3(unsigned int x, unsigned int y, unsigned int z) { return uint3{x, y, z}; }
struct alignas(16) uint4 {
    unsigned int x, y, z, w;
};
static inline constexpr uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) { return uint4{x, y, z, w}; }

struct alignas(4) float1 {
    float x;
};
static inline constexpr float1 make_float1(float x) { return float1{x}; }
struct alignas(8) float2 {
    float x, y;
};
static inline constexpr float2 make_float2(float x, float y) { return float2{x, y}; }
// 12 bytes with no fourth lane: element 2 starts at byte 24, not 32, so it cannot overlay a float4
// array.
struct alignas(4) float3 {
    float x, y, z;
};
static inline constexpr float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
// Overlaying this on a float array works only from a 16-byte boundary: in an array that starts on
// one, index 4 (byte 16) qualifies and index 1 (byte 4) does not.
struct alignas(16) float4 {
    float x, y, z, w;
};
static inline constexpr float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }

struct alignas(8) longlong1 {
    long long x;
};
static inline constexpr longlong1 make_longlong1(long long x) { return longlong1{x}; }
struct alignas(16) longlong2 {
    long long x, y;
};
static inline constexpr longlong2 make_longlong2(long long x, long long y) { return longlong2{x, y}; }
struct alignas(8) longlong3 {
    long long x, y, z;
};
static inline constexpr longlong3 make_longlong3(long long x, long long y, long long z) { return longlong3{x, y, z}; }
// The alignment stops at 16 although the size is 32, so code must not assume 32-byte aligned
// loads; an element may start at byte 16 of a 32-byte block.
struct alignas(16) longlong4 {
    long long x, y, z, w;
};
static inline constexpr longlong4 make_longlong4(long long x, long long y, long long z, long long w) { return longlong4{x, y, z, w}; }

struct alignas(8) ulonglong1 {
    unsigned long long x;
};
static inline constexpr ulonglong1 make_ulonglong1(unsigned long long x) { return ulonglong1{x}; }
struct alignas(16) ulonglong2 {
    unsigned long long x, y;
};
static inline constexpr ulonglong2 make_ulonglong2(unsigned long long x, unsigned long long y) { return ulonglong2{x, y}; }
struct alignas(8) ulonglong3 {
    unsigned long long x, y, z;
};
static inline constexpr ulonglong3 make_ulonglong3(unsigned long long x, unsigned long long y, unsigned long long z) { return ulonglong3{x, y, z}; }
struct alignas(16) ulonglong4 {
    unsigned long long x, y, z, w;
};
// Negative arguments wrap modulo 2^64 at the call: -1 becomes 18446744073709551615.
static inline constexpr ulonglong4 make_ulonglong4(unsigned long long x, unsigned long long y, unsigned long long z, unsigned long long w) { return ulonglong4{x, y, z, w}; }

struct alignas(8) double1 {
    double x;
};
static inline constexpr double1 make_double1(double x) { return double1{x}; }
struct alignas(16) double2 {
    double x, y;
};
static inline constexpr double2 make_double2(double x, double y) { return double2{x, y}; }
struct alignas(8) double3 {
    double x, y, z;
};
static inline constexpr double3 make_double3(double x, double y, double z) { return double3{x, y, z}; }
// As with longlong4, 32 bytes at 16-byte alignment.
struct alignas(16) double4 {
    double x, y, z, w;
};
static inline constexpr double4 make_double4(double x, double y, double z, double w) { return double4{x, y, z, w}; }

