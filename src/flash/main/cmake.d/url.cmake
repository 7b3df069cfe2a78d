# URL loading: libcurl transfers and uriparser components.
if(TARGET vorlix_flash_core)
  get_target_property(_url_core_type vorlix_flash_core TYPE)
  if(NOT _url_core_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(vorlix_flash_core PUBLIC PkgConfig::CURL PkgConfig::URIPARSER)
  endif()
endif()
