# The one version number of every binary and of the installer: the project's
# VERSION. varnopos_version_resource() gives a target its VERSIONINFO;
# varnopos_split_symbols() strips a shipped binary of a release build and
# keeps its symbols in NAME.debug beside it (linked by .gnu_debuglink, so
# gdb and winedbg find them).
if(NOT PROJECT_VERSION_TWEAK)
  set(PROJECT_VERSION_TWEAK 0)
endif()
set(VARNOPOS_VERSION
    "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
# The installer reads the version from here.
file(WRITE ${CMAKE_BINARY_DIR}/version.txt "${VARNOPOS_VERSION}\n")

function(varnopos_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(VR_FILETYPE VFT_DLL)
    set(VR_FILE "${name}.dll")
  else()
    set(VR_FILETYPE VFT_APP)
    set(VR_FILE "${name}.exe")
  endif()
  set(VR_NAME ${name})
  set(VR_DESCRIPTION ${description})
  set(VR_TWEAK ${PROJECT_VERSION_TWEAK})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  target_compile_definitions(${target} PRIVATE VARNOPOS_VERSION_TEXT="${VARNOPOS_VERSION}")
endfunction()

function(varnopos_split_symbols target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
              --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
      COMMENT "Stripping ${target}; symbols in $<TARGET_FILE_NAME:${target}>.debug"
      VERBATIM)
  endif()
endfunction()
