# Graphics of the template player: Graphics3D on a headless EGL device with
# GL, the OpenGL ES 2 members, and the frame path with its weave kernel.
set(_flashgl_kernels ${CMAKE_SOURCE_DIR}/gpu/flash/interlace.cpp)
target_sources(vorlix_flash_core PRIVATE ${_flashgl_kernels})
set_source_files_properties(${_flashgl_kernels} PROPERTIES COMPILE_OPTIONS "-O3")
target_link_libraries(vorlix_flash_core PUBLIC vorlix_egl vorlix_picture vorlix_cuda
                      vorlix_matrix_client PkgConfig::EGL)
