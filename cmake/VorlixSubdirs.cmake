# vorlix_add_subdirs([EXCEPT <name>...]): adds every subdirectory of the
# current source directory that has a CMakeLists.txt, in name order.
function(vorlix_add_subdirs)
  cmake_parse_arguments(A "" "" "EXCEPT" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _dirs)
  foreach(d ${_dirs})
    if(NOT d IN_LIST A_EXCEPT AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
