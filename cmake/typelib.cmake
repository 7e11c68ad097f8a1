# scale_typelib(<output.tlb> <file.idl> [DEPENDS <file>...]): compiles a type
# library with widl. The bitness flags (WIDL_FLAGS), widl itself
# (WIDL_COMMAND) and Wine's stdole2.tlb of that bitness (WINE_STDOLE2) come
# from the toolchain file. widl imports stdole2 from its raw type library,
# which is extracted from Wine's copy into the calling folder's build tree;
# the IDL may import the files of src/module/idl.
find_program(PYTHON3_EXECUTABLE NAMES python3 REQUIRED)

function(scale_typelib output idl)
  cmake_parse_arguments(TLB "" "" "DEPENDS" ${ARGN})
  set(import_dir ${CMAKE_CURRENT_BINARY_DIR}/tlbimport)
  get_property(extracted DIRECTORY PROPERTY SCALE_STDOLE2_EXTRACTED)
  if(NOT extracted)
    add_custom_command(OUTPUT ${import_dir}/stdole2.tlb
      COMMAND ${CMAKE_COMMAND} -E make_directory ${import_dir}
      COMMAND ${PYTHON3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/extract_typelib.py ${WINE_STDOLE2}
              ${import_dir}/stdole2.tlb
      DEPENDS ${CMAKE_SOURCE_DIR}/cmake/extract_typelib.py
      COMMENT "Extracting stdole2's type library")
    set_property(DIRECTORY PROPERTY SCALE_STDOLE2_EXTRACTED TRUE)
  endif()
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND ${WIDL_COMMAND} ${WIDL_FLAGS} -I${CMAKE_SOURCE_DIR}/src/module/idl -L ${import_dir}
            -t -o ${output} ${idl}
    DEPENDS ${idl} ${TLB_DEPENDS} ${import_dir}/stdole2.tlb
    COMMENT "Compiling the type library ${name}")
endfunction()
