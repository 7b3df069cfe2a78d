# The graphics tests draw the test plug-in's scene themselves.
add_library(flash_tp_scene STATIC ${CMAKE_SOURCE_DIR}/platform/pepper/test_plugin/tp_scene.cpp)
target_link_libraries(flash_tp_scene PUBLIC pepper_headers)
target_include_directories(flash_tp_scene PUBLIC ${CMAKE_SOURCE_DIR}/platform/pepper/test_plugin)
set(FLASH_TEST_LIBS_graphics_test flash_tp_scene PkgConfig::EGL)
set(FLASH_TEST_PROPS_graphics_test LABELS unit TIMEOUT 180)
set(FLASH_TEST_PROPS_frame_path_test LABELS unit TIMEOUT 180)
