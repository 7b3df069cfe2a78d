# `cmake --install build --prefix DIR`: every program (an executable whose
# name begins with "Vorlix", under src/ or tools/) into DIR/bin, and the
# stand-in libraries of platform/ that programs load at run time (shared
# libraries) into DIR/lib. Found by walking the source directories, so a new
# program is installed without an edit here.
include(GNUInstallDirs)

function(vorlix_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s ${_subdirs})
    vorlix_collect_targets(${s} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

set(_programs "")
set(_libraries "")
get_property(_top DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(d ${_top})
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${d})
  vorlix_collect_targets(${d} _targets)
  foreach(t ${_targets})
    get_target_property(_type ${t} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND t MATCHES "^Vorlix" AND _rel MATCHES "^(src|tools)/")
      list(APPEND _programs ${t})
    elseif(_type STREQUAL "SHARED_LIBRARY" AND _rel MATCHES "^platform/")
      list(APPEND _libraries ${t})
    endif()
  endforeach()
endforeach()

if(_programs)
  install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(_libraries)
  install(TARGETS ${_libraries} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
