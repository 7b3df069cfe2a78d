// "PPB_OpenGLES2;1.0": each member drops its context argument and calls the
// GL function of its name on the context current on the calling thread (the
// Graphics3D context). The members come from the interface's member list;
// the table below gives the members whose trace line or behaviour differs
// from the plain "TODO" trace before the call.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <type_traits>

#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "pepper/ppb_opengles2.h"

namespace {

enum gles2_index {
#define GLES2_INDEX(ret, name, params, args) idx_##name,
    PPB_OPENGLES2_1_0_MEMBERS(GLES2_INDEX)
#undef GLES2_INDEX
};

enum gles2_kind {
    GLES2_TODO,   // trace "TODO", then the call
    GLES2_BEFORE, // own trace of the arguments, then the call
    GLES2_AFTER,  // the call, then own trace of the arguments and the result
    GLES2_ABSENT, // "NOT IMPLEMENTED", no call
};

template <int I> struct gles2_trace {
    static constexpr gles2_kind kind = GLES2_TODO;
};

// Trace lines carry the member's published name as their function.
#define GLES2_LOG(name, ...) logger_printf_at(30, __FILE__, __LINE__, name, __VA_ARGS__)

// One row per member with its own behaviour: name, kind, the parameters of
// its trace (the member's, then the result for AFTER members that return
// one) and the trace statement.
#define GLES2_ROW(member, when, params, ...)                                                       \
    template <> struct gles2_trace<idx_##member> {                                               \
        static constexpr gles2_kind kind = when;                                                   \
        static constexpr const char *name = #member;                                               \
        [[maybe_unused]] static void log params { __VA_ARGS__; }                                   \
    };
#define T(...) GLES2_LOG(name, __VA_ARGS__)

// "n=%d, <list>=[first,..." for a list of names; the first only when there is one.
void trace_list(const char *name, GLsizei n, const char *list, const GLuint *names) {
    if (n >= 1 && names)
        GLES2_LOG(name, "n=%d, %s=[%d,...", n, list, int(names[0]));
    else
        GLES2_LOG(name, "n=%d, %s=[", n, list);
}

GLES2_ROW(PolygonOffset, GLES2_ABSENT, (), )
GLES2_ROW(ReadPixels, GLES2_ABSENT, (), )
GLES2_ROW(SampleCoverage, GLES2_ABSENT, (), )
GLES2_ROW(Scissor, GLES2_ABSENT, (), )
GLES2_ROW(BindBuffer, GLES2_BEFORE, (GLenum target, GLuint buffer),
          T("target=%.4X, buffer=%d", target, int(buffer)))
GLES2_ROW(BindFramebuffer, GLES2_BEFORE, (GLenum target, GLuint framebuffer),
          T("target=0x%.4X, framebuffer=%d", target, int(framebuffer)))
GLES2_ROW(BindRenderbuffer, GLES2_BEFORE, (GLenum target, GLuint renderbuffer),
          T("target=0x%.4X, renderbuffer=%d", target, int(renderbuffer)))
GLES2_ROW(BindTexture, GLES2_BEFORE, (GLenum target, GLuint texture),
          T("target=0x%.4X, texture=%d", target, int(texture)))
GLES2_ROW(BufferData, GLES2_BEFORE,
          (GLenum target, GLsizeiptr size, const void *data, GLenum usage),
          T("target=0x%.4X, size=%d, data=%p, usage=0x%.4X", target, int(size), data, usage))
GLES2_ROW(ClearColor, GLES2_BEFORE, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha),
          T("red=%f, green=%f, blue=%f, alpha=%f", double(red), double(green), double(blue),
            double(alpha)))
GLES2_ROW(ColorMask, GLES2_BEFORE,
          (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha),
          T("red=%d, green=%d, blue=%d, alpha=%d", red ? 1 : 0, green ? 1 : 0, blue ? 1 : 0,
            alpha ? 1 : 0))
GLES2_ROW(FramebufferRenderbuffer, GLES2_BEFORE,
          (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer),
          T("target=0x%.4X, attachment=0x%.4X, renderbuffertarget=0x%.4X, renderbuffer=%d", target,
            attachment, renderbuffertarget, int(renderbuffer)))
GLES2_ROW(FramebufferTexture2D, GLES2_BEFORE,
          (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level),
          T("target=0x%.4X, attachment=0x%.4X, textarget=0x%.4X, texture=%d, level=%d", target,
            attachment, textarget, int(texture), level))
GLES2_ROW(RenderbufferStorage, GLES2_BEFORE,
          (GLenum target, GLenum internalformat, GLsizei width, GLsizei height),
          T("target=0x%.4X, internalformat=0x%.4X, width=%d, height=%d", target, internalformat,
            width, height))
GLES2_ROW(TexImage2D, GLES2_BEFORE,
          (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,
           GLint border, GLenum format, GLenum type, const void *pixels),
          T("target=0x%.4X, level=%d, internalformat=0x%.4X, width=%d, height=%d, border=%d, "
            "format=0x%.4X, type=0x%.4X, pixels=%p",
            target, level, unsigned(internalformat), width, height, border, format, type, pixels))
GLES2_ROW(TexSubImage2D, GLES2_BEFORE,
          (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height,
           GLenum format, GLenum type, const void *pixels),
          T("target=0x%.4X, level=%d, xoffset=%d, yoffset=%d, width=%d, height=%d, "
            "format=0x%.4X, type=0x%.4X, pixels=%p",
            target, level, xoffset, yoffset, width, height, format, type, pixels))
GLES2_ROW(TexParameteri, GLES2_BEFORE, (GLenum target, GLenum pname, GLint param),
          T("target=0x%.4X, pname=0x%.4X, param=0x%.4X", target, pname, unsigned(param)))
GLES2_ROW(CheckFramebufferStatus, GLES2_AFTER, (GLenum target, GLenum r),
          T("target=0x%.4X, return 0x%.4X", target, r))
GLES2_ROW(GenBuffers, GLES2_AFTER, (GLsizei n, const GLuint *buffers),
          trace_list(name, n, "buffers", buffers))
GLES2_ROW(GenRenderbuffers, GLES2_AFTER, (GLsizei n, const GLuint *renderbuffers),
          trace_list(name, n, "renderbuffers", renderbuffers))
GLES2_ROW(GenTextures, GLES2_AFTER, (GLsizei n, const GLuint *textures),
          trace_list(name, n, "textures", textures))
GLES2_ROW(DeleteRenderbuffers, GLES2_AFTER, (GLsizei n, const GLuint *renderbuffers),
          trace_list(name, n, "renderbuffers", renderbuffers))
GLES2_ROW(GetError, GLES2_AFTER, (GLenum r), T("e=%d", int(r)))
GLES2_ROW(GetString, GLES2_AFTER, (GLenum n, const GLubyte *r),
          T("name=%.4X [%s]", n, r ? reinterpret_cast<const char *>(r) : ""))
GLES2_ROW(GetTexParameteriv, GLES2_AFTER, (GLenum target, GLenum pname, const GLint *params),
          T("target=0x%.4X, pname=0x%.4X, params=[%d,...", target, pname, params ? params[0] : 0))

#undef T

template <int I, typename Call, typename... A>
auto gles2_run(const char *name, Call call, A... a) -> decltype(call()) {
    using tr = gles2_trace<I>;
    if constexpr (tr::kind == GLES2_ABSENT) {
        logger_printf_at(0, __FILE__, __LINE__, name, "NOT IMPLEMENTED");
        return decltype(call())();
    } else if constexpr (tr::kind == GLES2_BEFORE) {
        tr::log(a...);
        return call();
    } else if constexpr (tr::kind == GLES2_AFTER) {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            tr::log(a...);
        } else {
            auto r = call();
            tr::log(a..., r);
            return r;
        }
    } else {
        GLES2_LOG(name, "TODO");
        return call();
    }
}

// ", a, b" of the argument list "(a, b)"; nothing for "()".
#define GLES2_COMMA_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
#define GLES2_MEMBER(ret, member, params, args)                                                    \
    ret gles2_##member PPB_OPENGLES2_PARAMS params {                                               \
        (void)context;                                                                             \
        auto gl_call = [&] { return gl##member args; };                                            \
        return gles2_run<idx_##member>(#member, gl_call GLES2_COMMA_ARGS args);                  \
    }
PPB_OPENGLES2_1_0_MEMBERS(GLES2_MEMBER)
#undef GLES2_MEMBER

#define GLES2_ENTRY(ret, member, params, args) gles2_##member,
const PPB_OpenGLES2_1_0 g_table = {PPB_OPENGLES2_1_0_MEMBERS(GLES2_ENTRY)};
#undef GLES2_ENTRY

} // namespace

const void *ppb_opengles2_1_0_interface(void) {
    return &g_table;
}
