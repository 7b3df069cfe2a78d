# Sockets, module-local files, fonts and character sets, settings and devices:
# fonts come from Pango on FreeType through the picture library.
if(TARGET vorlix_flash_core AND _flash_sources)
  target_link_libraries(vorlix_flash_core PUBLIC vorlix_picture PkgConfig::PANGO)
endif()
