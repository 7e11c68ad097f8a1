# The service object's class, interface and type library ids, read from its
# IDL (the type library carries them; the module's tests check the C++
# constants against it), for the scripts outside the build that need them:
# the installer and its test read ${CMAKE_BINARY_DIR}/scaleids.txt, one
# "clsid|iid|libid {GUID}" line each.
set(SCALE_IDL ${PROJECT_SOURCE_DIR}/src/module/idl/varnopos_scale.idl)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SCALE_IDL})
file(READ ${SCALE_IDL} scale_idl_text)
set(key_library libid)
set(key_dispinterface iid)
set(key_coclass clsid)
set(scale_ids "")
foreach(kind library dispinterface coclass)
  string(REGEX MATCH "uuid\\(([0-9A-Fa-f-]+)\\)[^[]*${kind} " found "${scale_idl_text}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${SCALE_IDL}: no uuid for the ${kind}")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" guid)
  string(APPEND scale_ids "${key_${kind}} {${guid}}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/scaleids.txt "${scale_ids}")

# The device access control's ProgID, read from the one header that names it
# for the C++ side (src/device/names.h), for the build's own texts.
set(DEVICE_NAMES_H ${PROJECT_SOURCE_DIR}/src/device/names.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DEVICE_NAMES_H})
file(READ ${DEVICE_NAMES_H} device_names_text)
string(REGEX MATCH "#define VARNOPOS_DEVICE_CONTROL_PROGID \"([^\"]+)\"" found "${device_names_text}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "${DEVICE_NAMES_H}: no VARNOPOS_DEVICE_CONTROL_PROGID")
endif()
set(VARNOPOS_DEVICE_CONTROL_PROGID "${CMAKE_MATCH_1}")
