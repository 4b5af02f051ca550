# miravel_install_configured(TEMPLATE NAME DESTINATION COMPONENT): installs TEMPLATE as NAME in
# DESTINATION with its @CMAKE_INSTALL_FULL_BINDIR@ and @CMAKE_INSTALL_FULL_LIBDIR@ filled in as
# it is installed, so that it names the places of the prefix it is installed under (cmake
# --install --prefix), not of the prefix configured.
function(miravel_install_configured template name destination component)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name})
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(CMAKE_INSTALL_FULL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    foreach(dir BINDIR LIBDIR)
      if(NOT IS_ABSOLUTE \"\${CMAKE_INSTALL_FULL_\${dir}}\")
        set(CMAKE_INSTALL_FULL_\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${CMAKE_INSTALL_FULL_\${dir}}\")
      endif()
    endforeach()
    configure_file(\"${template}\" \"${output}\" @ONLY)" COMPONENT ${component})
  install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()
