// "PPB_OpenGLES2;1.0" and its extension interfaces: OpenGL ES 2 calls of the
// plug-in, each taking its Graphics3D context first.
//
// PPB_OPENGLES2_1_0_MEMBERS is the member list in the published order, one
// X(return type, name, (parameters after the context), (argument names)) per
// member; the interface struct is generated from it, and so can the host's
// members be.
#pragma once

#include <cstdint>

#include "pepper/pp_types.h"

extern "C" {

// Declares the GL scalar types and the function tables for OpenGL ES 2 and eight extension
// interfaces. The core table is generated: PPB_OPENGLES2_1_0_MEMBERS hands its rows to
// PPB_OPENGLES2_FIELD, which gets each parameter list from PPB_OPENGLES2_PARAMS. The extension
// tables are written out by hand with the same leading context argument. A plug-in calls through
// the slots of these structs, so member order and argument types are the binary contract between
// it and the host. Assertions at the end check the size of each table that has more than one
// member.
typedef unsigned int GLenum;
// Names of GL objects such as buffers, textures and programs. GL never hands out 0 as a name, so a
// bind call with 0 detaches the current object or goes back to the default one.
typedef unsigned int GLuint;
// Has to be signed: GetUniformLocation and GetAttribLocation return -1 for a name that is not
// active in the program, and texture offsets use this type too.
typedef int GLint;
// Signed although it carries counts and sizes, so a negative value can arrive; GL answers one with
// an error instead of treating it as a huge size.
typedef int GLsizei;
// Holds flags joined with a bitwise or, such as the set of buffers given to Clear or
// BlitFramebufferEXT.
typedef unsigned int GLbitfield;
// One byte wide, unlike PP_Bool, so the two must not be mixed in pointer parameters: GetBooleanv
// writes its results as an array of single bytes.
typedef unsigned char GLboolean;
// The type of the bytes behind the pointer that GetString returns; a cast is needed before they
// can be used as an ordinary char string.
typedef unsigned char GLubyte;
typedef float GLfloat;
// The same C type as GLfloat. The separate name marks arguments which GL ES 2 clamps to the range
// 0 to 1, for example a ClearColor component of 1.5, which counts as 1.
typedef float GLclampf;
// The member list spells its strings as plain char. The typedef names that same type, so pointers
// to either can be passed without a cast.
typedef char GLchar;
// A byte offset into a buffer object. long is as wide as a pointer on LP64 systems such as 64-bit
// Linux, so offsets there may go beyond 4 GiB. C++ accepts a repeated typedef only when it names
// the same type, so a GL header included beside this one has to agree.
typedef long GLintptr;
// A byte count of the same width as GLintptr, so that offset and size in BufferSubData cover the
// same range.
typedef long GLsizeiptr;

}  // extern "C"

// The position of a row is the slot of its member, so rows must not be sorted, inserted or
// removed. The last element repeats the parameter names in call order, which lets a generated
// member forward them: with the BindBuffer row, a function name followed by args becomes a call
// with (target, buffer). Names and order must match the parameter list by hand, since two swapped
// arguments of the same type would still compile. Members without own parameters, such as Finish
// and GetError, carry two empty pairs of parentheses. The context is left out of both lists.
#define PPB_OPENGLES2_1_0_MEMBERS(X)                                                                \
    X(void, ActiveTexture, (GLenum texture), (texture))                                             \
    X(void, AttachShader, (GLuint program, GLuint shader), (program, shader))                       \
    X(void, BindAttribLocation, (GLuint program, GLuint index, const char *name),                   \
      (program, index, name))                                                                       \
    X(void, BindBuffer, (GLenum target, GLuint buffer), (target, buffer))                           \
    X(void, BindFramebuffer, (GLenum target, GLuint framebuffer), (target, framebuffer))            \
    X(void, BindRenderbuffer, (GLenum target, GLuint renderbuffer), (target, renderbuffer))         \
    X(void, BindTexture, (GLenum target, GLuint texture), (target, texture))                        \
    X(void, BlendColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha),              \
      (red, green, blue, alpha))                                                                    \
    X(void, BlendEquation, (GLenum mode), (mode))                                                   \
    X(void, BlendEquationSeparate, (GLenum modeRGB, GLenum modeAlpha), (modeRGB, modeAlpha))        \
    X(void, BlendFunc, (GLenum sfactor, GLenum dfactor), (sfactor, dfactor))                        \
    X(void, BlendFuncSeparate, (GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha),    \
      (srcRGB, dstRGB, srcAlpha, dstAlpha))                                                         \
    X(void, BufferData, (GLenum target, GLsizeiptr size, const void *data, GLenum usage),           \
      (target, size, data, usage))                                                                  \
    X(void, BufferSubData, (GLenum target, GLintptr offset, GLsizeiptr size, const void *data),     \
      (target, offset, size, data))                                                                 \
    X(GLenum, CheckFramebufferStatus, (GLenum target), (target))                                    \
    X(void, Clear, (GLbitfield mask), (mask))                                                       \
    X(void, ClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha),              \
      (red, green, blue, alpha))                                                                    \
    X(void, ClearDepthf, (GLclampf depth), (depth))                                                 \
    X(void, ClearStencil, (GLint s), (s))                                                           \
    X(void, ColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha),           \
      (red, green, blue, alpha))                                                                    \
    X(void, CompileShader, (GLuint shader), (shader))                                               \
    X(void, CompressedTexImage2D,                                                                   \
      (GLenum target, GLint level, GLenum internalformat, GLsizei width, GLsizei height,            \
       GLint border, GLsizei imageSize, const void *data),                                          \
      (target, level, internalformat, width, height, border, imageSize, data))                      \
    X(void, CompressedTexSubImage2D,                                                                \
      (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height,     \
       GLenum format, GLsizei imageSize, const void *data),                                         \
      (target, level, xoffset, yoffset, width, height, format, imageSize, data))                    \
    X(void, CopyTexImage2D,                                                                         \
      (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y, GLsizei width,          \
       GLsizei height, GLint border),                                                               \
      (target, level, internalformat, x, y, width, height, border))                                 \
    X(void, CopyTexSubImage2D,                                                                      \
      (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width,   \
       GLsizei height),                                                                             \
      (target, level, xoffset, yoffset, x, y, width, height))                                       \
    X(GLuint, CreateProgram, (), ())                                                                \
    X(GLuint, CreateShader, (GLenum type), (type))                                                  \
    X(void, CullFace, (GLenum mode), (mode))                                                        \
    X(void, DeleteBuffers, (GLsizei n, const GLuint *buffers), (n, buffers))                        \
    X(void, DeleteFramebuffers, (GLsizei n, const GLuint *framebuffers), (n, framebuffers))         \
    X(void, DeleteProgram, (GLuint program), (program))                                             \
    X(void, DeleteRenderbuffers, (GLsizei n, const GLuint *renderbuffers), (n, renderbuffers))      \
    X(void, DeleteShader, (GLuint shader), (shader))                                                \
    X(void, DeleteTextures, (GLsizei n, const GLuint *textures), (n, textures))                     \
    X(void, DepthFunc, (GLenum func), (func))                                                       \
    X(void, DepthMask, (GLboolean flag), (flag))                                                    \
    X(void, DepthRangef, (GLclampf zNear, GLclampf zFar), (zNear, zFar))                            \
    X(void, DetachShader, (GLuint program, GLuint shader), (program, shader))                       \
    X(void, Disable, (GLenum cap), (cap))                                                           \
    X(void, DisableVertexAttribArray, (GLuint index), (index))                                      \
    X(void, DrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))            \
    X(void, DrawElements, (GLenum mode, GLsizei count, GLenum type, const void *indices),           \
      (mode, count, type, indices))                                                                 \
    X(void, Enable, (GLenum cap), (cap))                                                            \
    X(void, EnableVertexAttribArray, (GLuint index), (index))                                       \
    X(void, Finish, (), ())                                                                         \
    X(void, Flush, (), ())                                                                          \
    X(void, FramebufferRenderbuffer,                                                                \
      (GLenum target, GLenum attachment, GLenum renderbuffertarget, GLuint renderbuffer),           \
      (target, attachment, renderbuffertarget, renderbuffer))                                       \
    X(void, FramebufferTexture2D,                                                                   \
      (GLenum target, GLenum attachment, GLenum textarget, GLuint texture, GLint level),            \
      (target, attachment, textarget, texture, level))                                              \
    X(void, FrontFace, (GLenum mode), (mode))                                                       \
    X(void, GenBuffers, (GLsizei n, GLuint *buffers), (n, buffers))                                 \
    X(void, GenerateMipmap, (GLenum target), (target))                                              \
    X(void, GenFramebuffers, (GLsizei n, GLuint *framebuffers), (n, framebuffers))                  \
    X(void, GenRenderbuffers, (GLsizei n, GLuint *renderbuffers), (n, renderbuffers))               \
    X(void, GenTextures, (GLsizei n, GLuint *textures), (n, textures))                              \
    X(void, GetActiveAttrib,                                                                        \
      (GLuint program, GLuint index, GLsizei bufsize, GLsizei *length, GLint *size, GLenum *type,   \
       char *name),                                                                                 \
      (program, index, bufsize, length, size, type, name))                                          \
    X(void, GetActiveUniform,                                                                       \
      (GLuint program, GLuint index, GLsizei bufsize, GLsizei *length, GLint *size, GLenum *type,   \
       char *name),                                                                                 \
      (program, index, bufsize, length, size, type, name))                                          \
    X(void, GetAttachedShaders, (GLuint program, GLsizei maxcount, GLsizei *count, GLuint *shaders), \
      (program, maxcount, count, shaders))                                                          \
    X(GLint, GetAttribLocation, (GLuint program, const char *name), (program, name))                \
    X(void, GetBooleanv, (GLenum pname, GLboolean *params), (pname, params))                        \
    X(void, GetBufferParameteriv, (GLenum target, GLenum pname, GLint *params),                     \
      (target, pname, params))                                                                      \
    X(GLenum, GetError, (), ())                                                                     \
    X(void, GetFloatv, (GLenum pname, GLfloat *params), (pname, params))                            \
    X(void, GetFramebufferAttachmentParameteriv,                                                    \
      (GLenum target, GLenum attachment, GLenum pname, GLint *params),                              \
      (target, attachment, pname, params))                                                          \
    X(void, GetIntegerv, (GLenum pname, GLint *params), (pname, params))                            \
    X(void, GetProgramiv, (GLuint program, GLenum pname, GLint *params), (program, pname, params))  \
    X(void, GetProgramInfoLog, (GLuint program, GLsizei bufsize, GLsizei *length, char *infolog),   \
      (program, bufsize, length, infolog))                                                          \
    X(void, GetRenderbufferParameteriv, (GLenum target, GLenum pname, GLint *params),               \
      (target, pname, params))                                                                      \
    X(void, GetShaderiv, (GLuint shader, GLenum pname, GLint *params), (shader, pname, params))     \
    X(void, GetShaderInfoLog, (GLuint shader, GLsizei bufsize, GLsizei *length, char *infolog),     \
      (shader, bufsize, length, infolog))                                                           \
    X(void, GetShaderPrecisionFormat,                                                               \
      (GLenum shadertype, GLenum precisiontype, GLint *range, GLint *precision),                    \
      (shadertype, precisiontype, range, precision))                                                \
    X(void, GetShaderSource, (GLuint shader, GLsizei bufsize, GLsizei *length, char *source),       \
      (shader, bufsize, length, source))                                                            \
    X(const GLubyte *, GetString, (GLenum name), (name))                                            \
    X(void, GetTexParameterfv, (GLenum target, GLenum pname, GLfloat *params),                      \
      (target, pname, params))                                                                      \
    X(void, GetTexParameteriv, (GLenum target, GLenum pname, GLint *params),                        \
      (target, pname, params))                                                                      \
    X(void, GetUniformfv, (GLuint program, GLint location, GLfloat *params),                        \
      (program, location, params))                                                                  \
    X(void, GetUniformiv, (GLuint program, GLint location, GLint *params),                          \
      (program, location, params))                                                                  \
    X(GLint, GetUniformLocation, (GLuint program, const char *name), (program, name))               \
    X(void, GetVertexAttribfv, (GLuint index, GLenum pname, GLfloat *params),                       \
      (index, pname, params))                                                                       \
    X(void, GetVertexAttribiv, (GLuint index, GLenum pname, GLint *params), (index, pname, params)) \
    X(void, GetVertexAttribPointerv, (GLuint index, GLenum pname, void **pointer),                  \
      (index, pname, pointer))                                                                      \
    X(void, Hint, (GLenum target, GLenum mode), (target, mode))                                     \
    X(GLboolean, IsBuffer, (GLuint buffer), (buffer))                                               \
    X(GLboolean, IsEnabled, (GLenum cap), (cap))                                                    \
    X(GLboolean, IsFramebuffer, (GLuint framebuffer), (framebuffer))                                \
    X(GLboolean, IsProgram, (GLuint program), (program))                                            \
    X(GLboolean, IsRenderbuffer, (GLuint renderbuffer), (renderbuffer))                             \
    X(GLboolean, IsShader, (GLuint shader), (shader))                                               \
    X(GLboolean, IsTexture, (GLuint texture), (texture))                                            \
    X(void, LineWidth, (GLfloat width), (width))                                                    \
    X(void, LinkProgram, (GLuint program), (program))                                               \
    X(void, PixelStorei, (GLenum pname, GLint param), (pname, param))                               \
    X(void, PolygonOffset, (GLfloat factor, GLfloat units), (factor, units))                        \
    X(void, ReadPixels,                                                                             \
      (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void *pixels),  \
      (x, y, width, height, format, type, pixels))                                                  \
    X(void, ReleaseShaderCompiler, (), ())                                                          \
    X(void, RenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei width, GLsizei height), \
      (target, internalformat, width, height))                                                      \
    X(void, SampleCoverage, (GLclampf value, GLboolean invert), (value, invert))                    \
    X(void, Scissor, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))      \
    X(void, ShaderBinary,                                                                           \
      (GLsizei n, const GLuint *shaders, GLenum binaryformat, const void *binary, GLsizei length),  \
      (n, shaders, binaryformat, binary, length))                                                   \
    X(void, ShaderSource, (GLuint shader, GLsizei count, const char **str, const GLint *length),    \
      (shader, count, str, length))                                                                 \
    X(void, StencilFunc, (GLenum func, GLint ref, GLuint mask), (func, ref, mask))                  \
    X(void, StencilFuncSeparate, (GLenum face, GLenum func, GLint ref, GLuint mask),                \
      (face, func, ref, mask))                                                                      \
    X(void, StencilMask, (GLuint mask), (mask))                                                     \
    X(void, StencilMaskSeparate, (GLenum face, GLuint mask), (face, mask))                          \
    X(void, StencilOp, (GLenum fail, GLenum zfail, GLenum zpass), (fail, zfail, zpass))             \
    X(void, StencilOpSeparate, (GLenum face, GLenum fail, GLenum zfail, GLenum zpass),              \
      (face, fail, zfail, zpass))                                                                   \
    X(void, TexImage2D,                                                                             \
      (GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,             \
       GLint border, GLenum format, GLenum type, const void *pixels),                               \
      (target, level, internalformat, width, height, border, format, type, pixels))                 \
    X(void, TexParameterf, (GLenum target, GLenum pname, GLfloat param), (target, pname, param))    \
    X(void, TexParameterfv, (GLenum target, GLenum pname, const GLfloat *params),                   \
      (target, pname, params))                                                                      \
    X(void, TexParameteri, (GLenum target, GLenum pname, GLint param), (target, pname, param))      \
    X(void, TexParameteriv, (GLenum target, GLenum pname, const GLint *params),                     \
      (target, pname, params))                                                                      \
    X(void, TexSubImage2D,                                                                          \
      (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height,     \
       GLenum format, GLenum type, const void *pixels),                                             \
      (target, level, xoffset, yoffset, width, height, format, type, pixels))                       \
    X(void, Uniform1f, (GLint location, GLfloat x), (location, x))                                  \
    X(void, Uniform1fv, (GLint location, GLsizei count, const GLfloat *v), (location, count, v))    \
    X(void, Uniform1i, (GLint location, GLint x), (location, x))                                    \
    X(void, Uniform1iv, (GLint location, GLsizei count, const GLint *v), (location, count, v))      \
    X(void, Uniform2f, (GLint location, GLfloat x, GLfloat y), (location, x, y))                    \
    X(void, Uniform2fv, (GLint location, GLsizei count, const GLfloat *v), (location, count, v))    \
    X(void, Uniform2i, (GLint location, GLint x, GLint y), (location, x, y))                        \
    X(void, Uniform2iv, (GLint location, GLsizei count, const GLint *v), (location, count, v))      \
    X(void, Uniform3f, (GLint location, GLfloat x, GLfloat y, GLfloat z), (location, x, y, z))      \
    X(void, Uniform3fv, (GLint location, GLsizei count, const GLfloat *v), (location, count, v))    \
    X(void, Uniform3i, (GLint location, GLint x, GLint y, GLint z), (location, x, y, z))            \
    X(void, Uniform3iv, (GLint location, GLsizei count, const GLint *v), (location, count, v))      \
    X(void, Uniform4f, (GLint location, GLfloat x, GLfloat y, GLfloat z, GLfloat w),                \
      (location, x, y, z, w))                                                                       \
    X(void, Uniform4fv, (GLint location, GLsizei count, const GLfloat *v), (location, count, v))    \
    X(void, Uniform4i, (GLint location, GLint x, GLint y, GLint z, GLint w), (location, x, y, z, w)) \
    X(void, Uniform4iv, (GLint location, GLsizei count, const GLint *v), (location, count, v))      \
    X(void, UniformMatrix2fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), \
      (location, count, transpose, value))                                                          \
    X(void, UniformMatrix3fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), \
      (location, count, transpose, value))                                                          \
    X(void, UniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat *value), \
      (location, count, transpose, value))                                                          \
    X(void, UseProgram, (GLuint program), (program))                                                \
    X(void, ValidateProgram, (GLuint program), (program))                                           \
    X(void, VertexAttrib1f, (GLuint indx, GLfloat x), (indx, x))                                    \
    X(void, VertexAttrib1fv, (GLuint indx, const GLfloat *values), (indx, values))                  \
    X(void, VertexAttrib2f, (GLuint indx, GLfloat x, GLfloat y), (indx, x, y))                      \
    X(void, VertexAttrib2fv, (GLuint indx, const GLfloat *values), (indx, values))                  \
    X(void, VertexAttrib3f, (GLuint indx, GLfloat x, GLfloat y, GLfloat z), (indx, x, y, z))        \
    X(void, VertexAttrib3fv, (GLuint indx, const GLfloat *values), (indx, values))                  \
    X(void, VertexAttrib4f, (GLuint indx, GLfloat x, GLfloat y, GLfloat z, GLfloat w),              \
      (indx, x, y, z, w))                                                                           \
    X(void, VertexAttrib4fv, (GLuint indx, const GLfloat *values), (indx, values))                  \
    X(void, VertexAttribPointer,                                                                    \
      (GLuint indx, GLint size, GLenum type, GLboolean normalized, GLsizei stride, const void *ptr), \
      (indx, size, type, normalized, stride, ptr))                                                  \
    X(void, Viewport, (GLint x, GLint y, GLsizei width, GLsizei height), (x, y, width, height))

// The parameter list of a member: the context, then its own parameters.
#define PPB_OPENGLES2_PARAMS(...) (PP_Resource context __VA_OPT__(, ) __VA_ARGS__)
// Writing PPB_OPENGLES2_PARAMS directly before params makes a macro call out of the two, because
// params brings its own parentheses. The Clear row becomes "void(*Clear)(PP_Resource context,
// GLbitfield mask);". For Finish the list is empty and __VA_OPT__, a C++20 feature, leaves out the
// comma, giving "void(*Finish)(PP_Resource context);". Without that, the stray comma would not
// compile. The argument names are not needed for a declaration and are dropped.
#define PPB_OPENGLES2_FIELD(ret, name, params, args) ret(*name) PPB_OPENGLES2_PARAMS params;

// Interfaces are looked up by such strings, so the text, including the version after the
// semicolon, has to match what the plug-in asks for character by character. A changed table needs
// a new string, because old plug-ins go on using the old layout under the old name.
#define PPB_OPENGLES2_INTERFACE_1_0 "PPB_OpenGLES2;1.0"
#define PPB_OPENGLES2_CHROMIUMENABLEFEATURE_INTERFACE_1_0 "PPB_OpenGLES2ChromiumEnableFeature;1.0"
#define PPB_OPENGLES2_CHROMIUMMAPSUB_INTERFACE_1_0 "PPB_OpenGLES2ChromiumMapSub;1.0"
// The string puts "(Dev)" before the semicolon, while the macro and the struct write it as a DEV
// or Dev part of their names. One cannot be derived from the other by simple stringizing.
#define PPB_OPENGLES2_DRAWBUFFERS_DEV_INTERFACE_1_0 "PPB_OpenGLES2DrawBuffers(Dev);1.0"
#define PPB_OPENGLES2_FRAMEBUFFERBLIT_INTERFACE_1_0 "PPB_OpenGLES2FramebufferBlit;1.0"
#define PPB_OPENGLES2_FRAMEBUFFERMULTISAMPLE_INTERFACE_1_0 "PPB_OpenGLES2FramebufferMultisample;1.0"
#define PPB_OPENGLES2_INSTANCEDARRAYS_INTERFACE_1_0 "PPB_OpenGLES2InstancedArrays;1.0"
#define PPB_OPENGLES2_QUERY_INTERFACE_1_0 "PPB_OpenGLES2Query;1.0"
#define PPB_OPENGLES2_VERTEXARRAYOBJECT_INTERFACE_1_0 "PPB_OpenGLES2VertexArrayObject;1.0"

extern "C" {

// The core table, with one pointer per row. With 8-byte pointers ActiveTexture sits at offset 0,
// AttachShader at 8 and Viewport, the last of 142, at 1128, which makes the struct 1136 bytes
// long.
struct PPB_OpenGLES2_1_0 {
    // Each row expands to a complete declaration with its own semicolon, so none follows here.
    PPB_OPENGLES2_1_0_MEMBERS(PPB_OPENGLES2_FIELD)
};

// With the other three tables that have only one member, this one has no size assertion below.
struct PPB_OpenGLES2ChromiumEnableFeature_1_0 {
    // The feature is chosen by a string, not by an enumerator, and the GLboolean result tells the
    // plug-in whether it may use it.
    GLboolean (*EnableFeatureCHROMIUM)(PP_Resource context, const char *feature);
};

// Two pairs of calls that replace an upload from plug-in memory. The map call returns memory for
// the plug-in to fill, and the matching unmap call submits the contents to the buffer or texture.
// The pairs must not be crossed.
struct PPB_OpenGLES2ChromiumMapSub_1_0 {
    // The range is given in bytes from the start of the buffer bound to target. target is declared
    // GLuint where the core table uses GLenum; both are unsigned int, so the call is the same. The
    // result can be null, so it has to be checked before writing.
    void *(*MapBufferSubDataCHROMIUM)(PP_Resource context, GLuint target, GLintptr offset,
                                      GLsizeiptr size, GLenum access);
    // Takes nothing but the context and the pointer, so mem must be exactly the address that the
    // map call returned. Target, offset and size have to be found again from that address.
    void (*UnmapBufferSubDataCHROMIUM)(PP_Resource context, const void *mem);
    // Carries the arguments of TexSubImage2D with an access mode in place of the pixel pointer.
    // The size of the mapped memory is not passed but follows from width, height, format and type:
    // 64 by 64 pixels of 4 bytes each need 16384 bytes.
    void *(*MapTexSubImage2DCHROMIUM)(PP_Resource context, GLenum target, GLint level, GLint xoffset,
                                      GLint yoffset, GLsizei width, GLsizei height, GLenum format,
                                      GLenum type, GLenum access);
    // Same rule as for buffers: the pointer alone identifies the mapping, so an address inside the
    // block will not do.
    void (*UnmapTexSubImage2DCHROMIUM)(PP_Resource context, const void *mem);
};

// Selects which color attachments the fragment shader outputs go to.
struct PPB_OpenGLES2DrawBuffers_Dev_1_0 {
    // bufs is read only and holds count entries; entry i names the destination of color output i.
    void (*DrawBuffersEXT)(PP_Resource context, GLsizei count, const GLenum *bufs);
};

struct PPB_OpenGLES2FramebufferBlit_1_0 {
    // Both rectangles are given as two corners, not as a corner and a size: srcX0 = 10 and srcX1 =
    // 74 cover 64 columns. Different sizes make GL scale the image using filter, and reversed
    // corners in one rectangle mirror it, so the order of each pair carries meaning and must not
    // be normalized on the way through.
    void (*BlitFramebufferEXT)(PP_Resource context, GLint srcX0, GLint srcY0, GLint srcX1,
                               GLint srcY1, GLint dstX0, GLint dstY0, GLint dstX1, GLint dstY1,
                               GLbitfield mask, GLenum filter);
};

struct PPB_OpenGLES2FramebufferMultisample_1_0 {
    // The parameters of the core RenderbufferStorage with samples inserted after target. Since
    // samples and the sizes share a type, a mix-up in the order would compile. The content of such
    // a renderbuffer is usually resolved into a single-sample one by BlitFramebufferEXT before it
    // is read.
    void (*RenderbufferStorageMultisampleEXT)(PP_Resource context, GLenum target, GLsizei samples,
                                              GLenum internalformat, GLsizei width, GLsizei height);
};

// Draws one mesh many times in a single call. The first two members are the core draw calls with
// an instance count added, and the third decides which attributes change from one instance to the
// next.
struct PPB_OpenGLES2InstancedArrays_1_0 {
    // primcount is the number of instances, not of primitives: count = 6 and primcount = 100 run
    // the vertex shader for 600 vertices.
    void (*DrawArraysInstancedANGLE)(PP_Resource context, GLenum mode, GLint first, GLsizei count,
                                     GLsizei primcount);
    // As in the core DrawElements, indices is a byte offset into the bound element array buffer if
    // there is one, and otherwise an address in client memory. The pointer must therefore not be
    // followed without knowing the binding.
    void (*DrawElementsInstancedANGLE)(PP_Resource context, GLenum mode, GLsizei count, GLenum type,
                                       const void *indices, GLsizei primcount);
    // A divisor of 0 advances the attribute for each vertex, as in ordinary drawing. With a
    // divisor of 2 it advances once per two instances: instances 0 and 1 read element 0, and
    // instances 2 and 3 read element 1.
    void (*VertexAttribDivisorANGLE)(PP_Resource context, GLuint index, GLuint divisor);
};

// A query goes through these calls in order: generate a name, begin and end it around the commands
// of interest, then fetch the result by name. The result arrives later than the end call, since
// the commands in between may still be running.
struct PPB_OpenGLES2Query_1_0 {
    // Writes n names to queries, so the caller must provide room for that many. A name becomes a
    // query object only when it is first used with BeginQueryEXT.
    void (*GenQueriesEXT)(PP_Resource context, GLsizei n, GLuint *queries);
    // GL skips 0 and names that are not in use, so a partly filled array can be passed.
    void (*DeleteQueriesEXT)(PP_Resource context, GLsizei n, const GLuint *queries);
    // Answers false for a name that was generated but never begun.
    GLboolean (*IsQueryEXT)(PP_Resource context, GLuint id);
    // Binds the query to target until the matching end call; a target can have only one active
    // query at a time.
    void (*BeginQueryEXT)(PP_Resource context, GLenum target, GLuint id);
    // No id is needed, because the target alone determines which query is active.
    void (*EndQueryEXT)(PP_Resource context, GLenum target);
    // Asks about a target, for example which query is active on it. Results of a finished query
    // come from GetQueryObjectuivEXT instead.
    void (*GetQueryivEXT)(PP_Resource context, GLenum target, GLenum pname, GLint *params);
    // Asks about one query by its name. Reading the result itself may wait until it is ready, so a
    // plug-in that must not stall asks for availability first. params is unsigned here, unlike in
    // GetQueryivEXT.
    void (*GetQueryObjectuivEXT)(PP_Resource context, GLuint id, GLenum pname, GLuint *params);
};

// A vertex array object records the attribute pointers, their enabled state and the element array
// buffer binding, so that one bind call restores them all.
struct PPB_OpenGLES2VertexArrayObject_1_0 {
    // Writes n unused names to arrays. They have no state until each is bound for the first time.
    void (*GenVertexArraysOES)(PP_Resource context, GLsizei n, GLuint *arrays);
    // Deleting the array that is currently bound brings the default one back, as if 0 had been
    // bound.
    void (*DeleteVertexArraysOES)(PP_Resource context, GLsizei n, const GLuint *arrays);
    // Answers false for 0 and for a generated name that has not been bound yet.
    GLboolean (*IsVertexArrayOES)(PP_Resource context, GLuint array);
    // Later attribute calls change the state of the array bound here. Binding 0 returns to the
    // default vertex array, which keeps code that knows nothing of these objects from altering
    // them.
    void (*BindVertexArrayOES)(PP_Resource context, GLuint array);
};

}  // extern "C"

// Each row contributes "+1" and nothing else, so the list turns into a sum that the compiler
// evaluates as a constant.
#define PPB_OPENGLES2_COUNT_ONE(ret, name, params, args) +1
// The leading 0 gives the sum its first operand: the expansion reads 0 +1 +1 and so on, and is
// then compared with 142. A lost or duplicated row stops the build here. The check cannot notice
// two rows in the wrong order.
static_assert(0 PPB_OPENGLES2_1_0_MEMBERS(PPB_OPENGLES2_COUNT_ONE) == 142);
// Adds to the row count that every slot is exactly one pointer wide with no padding. If the line
// above holds and this one fails, the fault lies in the generated member type and not in the
// number of rows.
static_assert(sizeof(struct PPB_OpenGLES2_1_0) == 142 * sizeof(void *));
// Two map and two unmap calls. The extension tables have no row list to count, so the size of the
// struct stands in for the number of members.
static_assert(sizeof(struct PPB_OpenGLES2ChromiumMapSub_1_0) == 4 * sizeof(void *));
static_assert(sizeof(struct PPB_OpenGLES2InstancedArrays_1_0) == 3 * sizeof(void *));
// Seven members, or 56 bytes with 8-byte pointers. A member added to the struct has to be matched
// here, and that is the moment to consider whether the version string may stay the same.
static_assert(sizeof(struct PPB_OpenGLES2Query_1_0) == 7 * sizeof(void *));
static_assert(sizeof(struct PPB_OpenGLES2VertexArrayObject_1_0) == 4 * sizeof(void *));
